#pragma once
// Enrolment of the SCEP certificate at the portal's certificate service:
// the request, the answer taken into the certificate, the single retry
// after a rejection and the renewal when the validity runs low. The
// certificate, its files and the waits are reached through the portal host.
#include <string>

class IKovHttpsTransport;
class KovCertificateState;
class IKovPortalHost;
class KovPortal;
class KovDeviceIdentity;
class KovDiscoveryTrigger;
class KovScepFiles;
class KovServiceSignals;
struct KovPortalIntakeSettings;
struct KovScepState;

class KovScepEnrolment {
public:
    // settings: the SCEP profile, the user's e-mail, the cookie, the renewal
    // period and the portal's time-out the configuration gave.
    KovScepEnrolment(IKovPortalHost& host, const KovDeviceIdentity& device, KovPortal& status,
                     KovServiceSignals& signals, KovDiscoveryTrigger& discovery, IKovHttpsTransport& transport,
                     KovCertificateState& certificates, const KovPortalIntakeSettings& settings);

    // Enrols over a session of its own; false when that cannot be made.
    bool GetCertFromPortal(bool deleteOld);
    // Enrols the portal's user and stores the new certificate; deleteOld:
    // a renewal, whose replaced certificate leaves the platform store.
    bool GetCertFromPortal(void* session, bool deleteOld);
    // The portal's answer to the enrolment request (a secret; empty when
    // none came); user: the portal user name as the service holds it,
    // URL-encoded.
    std::string GetCert(void* session, const char* user);
    // Takes the answer's certificate in place of the current one and writes
    // it; the old one comes back when that fails.
    bool Parse(const char* answer);
    // Imports the stored certificate when the portal has a SCEP profile.
    void Restore();
    // The one retry after a rejection: the certificate is deleted and
    // enrolled again.
    void Retry();
    // Renews the certificate in use when its validity runs below the
    // renewal period.
    void RenewIfDue();

private:
    IKovPortalHost& host_;
    const KovDeviceIdentity& device_;
    KovServiceSignals& signals_;
    KovDiscoveryTrigger& discovery_;
    IKovHttpsTransport& transport_;
    KovCertificateState& certificates_;
    const KovPortalIntakeSettings& settings_;
    KovScepFiles& files_;
    KovScepState& scep_;
    KovPortal& status_;  // the portal's status and address
};
