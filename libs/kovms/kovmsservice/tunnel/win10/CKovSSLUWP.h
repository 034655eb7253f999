#pragma once
// The small TLS client that measures a gateway: one TCP connection and one
// TLS handshake with a time-out, reporting when each completed. Untrusted
// certificates and name mismatches are accepted: it measures and hands out
// the server certificate, whose checks are the caller's. Nothing is sent
// over it. One object lives for one probe of one gateway.
#include <cstdint>
#include <memory>

#include <openssl/x509.h>

#include "kov_proxy_params.h"

class CKovSSL;

class CKovSSLUWP {
public:
    explicit CKovSSLUWP(int32_t timeoutSeconds);
    ~CKovSSLUWP();
    CKovSSLUWP(const CKovSSLUWP&) = delete;
    CKovSSLUWP& operator=(const CKovSSLUWP&) = delete;

    // The server name sent in the handshake (default: the host connected
    // to) and the proxy the stream socket goes through (default: none).
    void set_server_name(const char* name);
    void set_proxy(const ProxyParams* proxy);

    // TCP connection to host:port, then the TLS upgrade, each within the
    // time-out. The optional outputs are in milliseconds of the monotonic
    // clock (kovplatform::monotonic_ms): how long the TCP connection took,
    // when it completed, when the handshake completed. 0, or -1 on failure.
    int do_connect(const char* host, uint16_t port, uint32_t* tcpConnectMs, uint64_t* tcpCompletedAt,
                   uint64_t* tlsCompletedAt);

    // The server certificate of the connected socket (a new reference,
    // X509_free it), or null.
    X509* get_peer_certificate() const;

private:
    std::unique_ptr<CKovSSL> m_ssl;
    std::unique_ptr<char[]> m_serverName;
    ProxyParams m_proxy{};
    bool m_viaProxy = false;
};
