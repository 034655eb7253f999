#pragma once
// The service's HTTPS transport, as the portal and the gateways use it: its
// sessions, one request, the server certificate checks and what the
// transport keeps of them in a connect, and the proxy a connection takes.
// The service implements it.
#include <cstdint>
#include <string>

#include "kov_https_request.h"
#include "kov_proxy_params.h"

class IKovHttpsTransport {
public:
    // A session of the transport (null when none can be made); hold it in a
    // KovHttpsSession, which destroys it.
    virtual void* CreateHTTPSession() = 0;
    virtual void DestroyHTTPSession(void* session) = 0;
    // The answer (free with delete[]) or null; status (may be null) is set
    // to the failure.
    virtual char* Post(void* session, const KovHttpsRequest& request, int* status) = 0;

    // The server's certificate over the TLS client: a bit set (0x1 chain
    // verified by the trusted CAs, 0x2 host name matches, 0x4 FIPS-CC
    // compliant chain, 0x1000 certificate obtained, 0x4000 connection
    // failed). tcpConnectMs (may be null): time of the TCP connect; error
    // (may be null): -2 name not resolved, -3 TCP time-out, -4 not reachable.
    virtual uint32_t CheckServerCert(const char* address, const char* host, uint16_t port, int flag,
                                     const ProxyParams* proxy, uint32_t* tcpConnectMs, int* error) = 0;
    // The DER of the certificate the user accepted for the server in this
    // connect, else of the one a strict request verified; empty for none.
    virtual std::string GetPinnedServerCertificate(const char* connectHost, uint16_t port) const = 0;
    // The transport refused the portal's certificate on a request of this
    // login; a new login forgets that.
    virtual bool PortalCertificateRefused() const = 0;
    // The faults those refusals found, as the certificate question's error
    // flags (0x8 untrusted, 0x10 another name, 0x20 expired or not yet
    // valid, ...); 0 when none was refused.
    virtual uint32_t PortalCertificateErrors() const = 0;
    virtual void ResetPortalCertificateRefused() = 0;
    // A new connect: the certificates verified or accepted in the last one
    // are forgotten.
    virtual void ForgetServerCertificates() = 0;
    // The proxy record for a connection to the address under the host name:
    // none when either is on the bypass list.
    virtual ProxyParams GetProxyParamsFor(const char* address, const char* host) const = 0;

protected:
    ~IKovHttpsTransport() = default;
};
