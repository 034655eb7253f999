#pragma once
// The SCEP certificate's identity: its name per portal and user, the three
// settings of "KovQvS" that remember it (issuer, enciphered passphrase,
// thumbprint) and the paths of its files. Works on the enrolment's state and
// the certificate it is given.
#include <memory>

#include "CString.h"

class CKovClientCert;
struct KovScepState;

class KovScepSettings {
public:
    KovScepSettings(KovScepState& scep, const std::unique_ptr<CKovClientCert>& certificate);

    // Names the certificate after the portal (as named) and its user, gives
    // the portal's and the gateways' retries back and sets the settings'
    // names and the files' paths.
    void SetUser(const char* portal, const char* user);
    // The issuer the settings remember (empty when none).
    CString ReadIssuer();
    // Saves the certificate's issuer, passphrase and thumbprint; false
    // (logged) when a setting cannot be written.
    bool Save();

private:
    bool SetNames(const char* name);

    KovScepState& scep_;
    const std::unique_ptr<CKovClientCert>& certificate_;
};
