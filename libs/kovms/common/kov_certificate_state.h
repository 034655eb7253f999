#pragma once
// What a connect knows of its certificates: the client certificate the
// agent chose, whether the SCEP-enrolled certificate is the client
// certificate in use, whether the client certificate's user takes the place
// of the login user, and the portal certificate's error bits the agent is
// told. The portal sets them; the gateways, the diagnostics and the service
// read them from their own threads.
#include <atomic>
#include <mutex>

#include "CString.h"

class KovCertificateState {
public:
    // The name the agent chose ("kov-none-cert-selected" while none is).
    CString ChosenClientCertificate() const;
    void ChooseClientCertificate(const CString& name);
    // None is chosen: the next login chooses again.
    void ResetClientCertificate();
    // The name is emptied (a pre-logon starts).
    void ClearChosenClientCertificate();

    bool ScepCertificateUsed() const { return scepUsed_.load(); }
    void SetScepCertificateUsed(bool used) { scepUsed_ = used; }

    // The "override-cc-username" setting.
    bool UserNameOverridden() const { return userNameOverridden_.load(); }
    void SetUserNameOverridden(bool overridden) { userNameOverridden_ = overridden; }

    // The error bits of the portal's certificate in the last retrieval (0:
    // none).
    int PortalCertificateError() const { return portalError_.load(); }
    void SetPortalCertificateError(int bits) { portalError_ = bits; }

    // The result of the agent's last certificate import ("Success",
    // "Failed"; empty before one).
    CString ImportStatus() const;
    void SetImportResult(bool ok);

private:
    mutable std::mutex lock_;  // the chosen name and the import's result
    CString chosen_{"kov-none-cert-selected"};
    std::atomic<bool> scepUsed_{false};
    std::atomic<bool> userNameOverridden_{false};
    std::atomic<int> portalError_{0};
    CString importStatus_;
};
