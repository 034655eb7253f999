#pragma once
// An HTTPS transport for tests that run a part without the service: each
// request is one POST over the test transport (loopback_https_post.h) to
// where the request goes; the server certificate check answers "verified,
// name matches" unless a test sets other flags; nothing is pinned or
// proxied, and a certificate is refused only at the path a test names.
// Sessions and requests are noted in its call log (a request with its path),
// and onAnswer sees each answer's status, for a test that needs what the
// service's transport makes of one (a 512 refusal).
#include <cstdint>
#include <functional>
#include <string>

#include "call_log.h"
#include "kov_https_transport.h"
#include "loopback_https_post.h"

namespace kovtest {

class FakeHttpsTransport : public IKovHttpsTransport, public CallLog {
public:
    void* CreateHTTPSession() override {
        Note("CreateHTTPSession");
        return new int(0);
    }
    void DestroyHTTPSession(void* session) override {
        Note("DestroyHTTPSession");
        delete static_cast<int*>(session);
    }
    char* Post(void*, const KovHttpsRequest& request, int* status) override {
        Note(std::string("Post ") + (request.path ? request.path : ""));
        if (request.proxyAuthOk)
            *request.proxyAuthOk = 1;
        const bool refused = request.path && refuseCertificateAt == request.path;
        if (request.certificateRefused)
            *request.certificateRefused = refused ? 1 : 0;
        if (refused) {
            // What the service's transport says of the portal's certificate.
            if (!request.gateway)
                certificateRefused = true;
            return nullptr;
        }
        int answerStatus = 0;
        char* answer = loopback_https_post(request.connectHost ? request.connectHost : request.hostName,
                                           request.port, request.path ? request.path : "",
                                           std::string(request.body), &answerStatus);
        if (status)
            *status = answerStatus;
        if (onAnswer)
            onAnswer(answerStatus);
        return answer;
    }
    uint32_t CheckServerCert(const char*, const char*, uint16_t, int, const ProxyParams*, uint32_t*,
                             int* error) override {
        Note("CheckServerCert");
        if (error)
            *error = 0;
        return certificateFlags;
    }
    std::string GetPinnedServerCertificate(const char*, uint16_t) const override { return {}; }
    bool PortalCertificateRefused() const override { return certificateRefused; }
    uint32_t PortalCertificateErrors() const override { return certificateRefused ? certificateErrors : 0; }
    void ResetPortalCertificateRefused() override {
        Note("ResetPortalCertificateRefused");
        certificateRefused = false;
    }
    void ForgetServerCertificates() override { Note("ForgetServerCertificates"); }
    ProxyParams GetProxyParamsFor(const char*, const char*) const override { return {}; }

    uint32_t certificateFlags = 0x1 | 0x2 | 0x1000;  // chain verified, name matches, obtained
    std::function<void(int status)> onAnswer;
    // A request to this path is not sent: the server's certificate is
    // refused, and the transport says so of the request and, for the
    // portal, until the next login.
    std::string refuseCertificateAt;
    bool certificateRefused = false;
    uint32_t certificateErrors = 0x8;  // the refusal's faults: untrusted
};

}  // namespace kovtest
