#pragma once
// The timed probe of an external gateway: one TCP connection and one TLS
// handshake, nothing else sent (no request, no credential, no client
// certificate). Untrusted certificates and name mismatches are accepted: the
// probe only measures, and the certificate's name is checked afterwards.
//
// The clock and the connection can be replaced, so that tests drive the
// durations without real timing.
#include <cstdint>
#include <memory>

#include <openssl/x509.h>

#include "kov_proxy_params.h"

class IKovProbeConnection {
public:
    virtual ~IKovProbeConnection() = default;
    // The TCP connection (directly or through the proxy, when one is given),
    // then the TLS handshake; true when the handshake completed. server_name
    // is sent as the TLS server name.
    virtual bool Connect(const char* address, const char* server_name, uint16_t port, const ProxyParams* proxy) = 0;
    // When the TCP connection and the handshake completed, in ms of
    // kov_probe_now_ms; 0 when the connection reports none.
    virtual uint64_t TcpCompletedAt() const = 0;
    virtual uint64_t TlsCompletedAt() const = 0;
    // How long the TCP connection took, in ms (0 when unknown).
    virtual uint32_t TcpConnectMs() const = 0;
    // The server's certificate (a new reference, X509_free it), or null.
    virtual X509* PeerCertificate() const = 0;
};

// The real probe (CKovSSLUWP); timeout_seconds bounds the TCP connection and
// the handshake each.
std::unique_ptr<IKovProbeConnection> kov_new_probe_connection(uint32_t timeout_seconds);

// The probe's millisecond clock (monotonic). Tests may set their own; null
// restores the system's.
using kov_probe_clock_fn = uint64_t (*)();
void kov_probe_set_clock(kov_probe_clock_fn clock);
uint64_t kov_probe_now_ms();

// The time-out of the retry over the other address family after a failed
// connection: 40 % of the cutoff (at least 1 s), or what is left of the
// cutoff when the failed attempt took longer than that but less than the
// cutoff.
uint32_t kov_probe_retry_cutoff(uint32_t cutoff_seconds, uint64_t seconds_spent);

// True when certificate verifies against the CAs of ca_file alone (a PEM
// file), the name left aside: the probe's connection accepted any
// certificate, so whether the portal's trusted CA issued it is checked here.
bool kov_probe_cert_issued_by(X509* certificate, const char* ca_file);
