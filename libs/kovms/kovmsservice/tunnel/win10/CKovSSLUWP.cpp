/*
 * Times the two stages of reaching a gateway, the TCP connection and the TLS handshake, by driving
 * one CKovSSL object. The server name and proxy are stored first and read by do_connect, so they
 * must be set before it. The peer certificate can be fetched once a socket exists.
 */
#include "tunnel/win10/CKovSSLUWP.h"

#include <cstring>

#include "CKovSSL.h"
#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/clock.h"

namespace {

// kov_connect_socket's failure codes.
constexpr int kConnectTimedOut = -3;
constexpr int kNameNotResolved = -2;

const char* connect_failure_text(int error) {
    switch (error) {
    case kNameNotResolved: return "the name could not be resolved";
    case kConnectTimedOut: return "the connection timed out";
    default: return "the connection failed";
    }
}

}  // namespace

// Allocation failure leaves m_ssl null rather than throwing; do_connect and get_peer_certificate
// test for it.
CKovSSLUWP::CKovSSLUWP(int32_t timeoutSeconds)
    : m_ssl(new (std::nothrow) CKovSSL(timeoutSeconds, timeoutSeconds, 0)) {}

CKovSSLUWP::~CKovSSLUWP() {
    kov_wipe_bytes(&m_proxy, sizeof m_proxy);
}

void CKovSSLUWP::set_server_name(const char* name) {
    m_serverName.reset();
    if (!name || !name[0])
        return;
    const size_t length = std::strlen(name);
    m_serverName.reset(new char[length + 1]);
    std::memcpy(m_serverName.get(), name, length + 1);
}

// The old copy is wiped first, so changing to no proxy leaves none of its parameters behind.
// Wiping as raw bytes requires ProxyParams to stay a plain struct.
void CKovSSLUWP::set_proxy(const ProxyParams* proxy) {
    kov_wipe_bytes(&m_proxy, sizeof m_proxy);
    m_viaProxy = kov_proxy_in_use(proxy);
    if (m_viaProxy)
        m_proxy = *proxy;
}

int CKovSSLUWP::do_connect(const char* host, uint16_t port, uint32_t* tcpConnectMs, uint64_t* tcpCompletedAt,
                           uint64_t* tlsCompletedAt) {
    if (!host || !m_ssl || !m_ssl->m_ctx)
        return -1;
    int result = 0;
    int error = 0;
    uint32_t elapsed = 0;
    if (m_ssl->do_tcp_connect(host, port, m_viaProxy ? &m_proxy : nullptr, &result, &elapsed, &error) != 0) {
        if (error == kConnectTimedOut)
            KOV_DEBUG("KovSSL UWP connection is cancelled by timeout.\n");
        else
            KOV_DEBUG("KovSSL UWP connection failed with error 0x%X, %s\n", static_cast<unsigned>(error),
                      connect_failure_text(error));
        KOV_ERROR("KovSSL UWP is not able to connect to %s, %s.\n", host, connect_failure_text(error));
        return -1;
    }
    // The TCP figures are written before the handshake, so they stay valid for the caller even
    // when TLS then fails and -1 is returned. With completion times 5000 and 5042, the handshake
    // stage took 42 ms.
    if (tcpConnectMs)
        *tcpConnectMs = elapsed;
    if (tcpCompletedAt)
        *tcpCompletedAt = kovplatform::monotonic_ms();
    // verify 0: the certificate is the caller's to check.
    const char* name = m_serverName ? m_serverName.get() : host;
    if (m_ssl->do_connect(m_ssl->m_socket, &result, 0, name) != 0) {
        KOV_ERROR("KovSSL UWP is not able to ssl-connect to %s, %s.\n", host, "the TLS handshake failed");
        return -1;
    }
    if (tlsCompletedAt)
        *tlsCompletedAt = kovplatform::monotonic_ms();
    return 0;
}

X509* CKovSSLUWP::get_peer_certificate() const {
    // No socket yields null quietly; a missing certificate on an existing socket is also logged.
    if (!m_ssl || m_ssl->m_socket < 0)
        return nullptr;
    X509* certificate = m_ssl->get_peer_certificate();
    if (!certificate)
        KOV_ERROR("CKovSSLUWP::get_peer_certificate\n");
    return certificate;
}
