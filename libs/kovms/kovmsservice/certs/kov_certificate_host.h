#pragma once
// What the certificate checks need of the service that runs the tunnels:
// where a failed check is reported. The service implements it; nothing in
// the certs folder sees the service otherwise.
class CControlManager;

class IKovCertificateHost {
public:
    virtual ~IKovCertificateHost() = default;

    // A server certificate failed its pin check: the service's last error
    // becomes "Failed to verify certificate".
    virtual void ReportCertificateVerifyFailed() = 0;
};

// The certificate host the control manager runs (its service); null without
// a manager, without a service, or when the service is no certificate host
// (a test's stand-in).
IKovCertificateHost* kov_certificate_host(const CControlManager* manager);
