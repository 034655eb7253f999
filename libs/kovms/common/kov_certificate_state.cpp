#include "kov_certificate_state.h"

CString KovCertificateState::ChosenClientCertificate() const {
    std::lock_guard lock(lock_);
    return chosen_;
}

void KovCertificateState::ChooseClientCertificate(const CString& name) {
    std::lock_guard lock(lock_);
    chosen_ = name;
}

void KovCertificateState::ResetClientCertificate() {
    ChooseClientCertificate("kov-none-cert-selected");
}

void KovCertificateState::ClearChosenClientCertificate() {
    ChooseClientCertificate(CString());
}
