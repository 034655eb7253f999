/*
 * Sets and reads the chosen certificate name and the last import's result under one mutex, so that
 * threads can share them; the getters return by value.
 */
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
    // Takes no lock itself: ChooseClientCertificate locks the mutex, which is not recursive.
    ChooseClientCertificate("kov-none-cert-selected");
}

void KovCertificateState::ClearChosenClientCertificate() {
    ChooseClientCertificate(CString());
}

CString KovCertificateState::ImportStatus() const {
    std::lock_guard lock(lock_);
    return importStatus_;
}

void KovCertificateState::SetImportResult(bool ok) {
    std::lock_guard lock(lock_);
    importStatus_ = ok ? "Success" : "Failed";
}
