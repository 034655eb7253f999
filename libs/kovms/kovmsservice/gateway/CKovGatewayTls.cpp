// TLS toward a gateway: the reachability and certificate check before a
// login, the probe of an internal gateway, and the connection that carries
// the hand-built requests. A connection that carries a cookie, a password or
// keys accepts only a certificate whose chain and name were verified, or the
// one the user accepted or a strict request verified in this connect (pinned
// by its digest): the logout trusts exactly what the login trusted.
#include "gateway/CKovGateway.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "gateway/kov_gateway_record_host.h"
#include "kov_certificate_state.h"
#include "kov_file_exists.h"
#include "kov_https_transport.h"
#include "CKovSSL.h"
#include "kov_cert_fips.h"
#include "kov_cert_name.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_paths.h"
#include "kov_profile_trust.h"
#include "certs/kov_ssl_md5_verify.h"
#include "certs/kov_ssl_md5_verify_callback.h"
#include "kov_util.h"

namespace {

// Opens TLS connections to a gateway and records what they prove about its certificate. The two
// check methods try the preferred address family, may switch once to the other, and leave
// certificate flags, latency and the last error on the gateway. ConnectSSL makes the connection
// for real requests: PrepareTls first decides whether chain and name or a pinned digest must vouch
// for the peer, and nothing is sent if neither can. Proxy parameters are copied out for each
// connection and wiped after use. Failures reach the agent through ShowGatewayErrorOnClient,
// except during a logout.
const char kUnverifiedText[] =
    "Could not verify the server certificate of the gateway. If the issue persists, contact your administrator.";
const char kUnreachableText[] =
    "The network connection is unreachable or the gateway is unresponsive. Check the network connection and "
    "reconnect.";

// Code 0 and unlisted codes also give the general text, so ProcessGatewayConnection can pass on a
// failure code that was never set.
const char* failure_text(int code) {
    switch (code) {
    case -4:
        return "Server is not reachable";
    case -3:
        return "TCP connection timed-out";
    case -2:
        return "DNS resolve failed";
    default:
        return "TCP connection failed";
    }
}

// Lets a unique_ptr release the peer certificate on each way out of the scope.
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

// The pin of a certificate: its MD5 digest, transformed as the verification
// callback expects, in hexadecimal. Empty when it cannot be computed.
std::string pin_of(const unsigned char* der, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // The length is checked first because a digest of no bytes would succeed and give a
    // valid-looking pin.
    if (!der || length == 0 || EVP_Digest(der, length, digest, &size, EVP_md5(), nullptr) != 1)
        return std::string();
    kov_ssl_md5_pin_transform(digest, size);
    std::string hex;
    for (unsigned i = 0; i < size; ++i) {
        // Two hexadecimal digits and the terminator; a byte of 10 becomes "0a", so each byte keeps
        // its two places.
        char part[3];
        kov_snprintf(part, sizeof part, "%02x", digest[i]);
        hex += part;
    }
    return hex;
}

}  // namespace

// Replaces an earlier pin. If no digest can be computed the pin becomes empty, and PrepareTls then
// looks for one in the HTTPS transport.
void CKovGateway::PinAcceptedCertificate(const unsigned char* der, size_t length) {
    m_strPinnedMd5 = pin_of(der, length);
    KOV_DEBUG("Pinned the accepted certificate of gateway %s\n", GetHost());
}

// The configured name counts only when the host is a name and that name is not empty; otherwise
// the certificate is checked against the address itself.
const char* CKovGateway::ServerNameFor(const char* address) const {
    return (m_bHostIsName && m_pszServerName && m_pszServerName[0]) ? m_pszServerName : address;
}

// The trusted CAs (the portal's saved root CAs) and the client certificate
// ("cc.pfx") of the connections to gateways.
static void set_up_connection(IKovGatewayRecordHost* host, CKovSSL& ssl, bool trust) {
    if (!host)
        return;
    // Left out for pinned connections, where the digest decides and not a CA. A CA file that is
    // missing or fails to load does not stop the setup.
    if (trust) {
        std::string trusted = kov_profile_root_ca_path();
        if (!trusted.empty() && kov_file_exists(trusted.c_str())) {
            KOV_DEBUG("full path is %s\n", trusted.c_str());
            if (!ssl.set_trusted_ca(trusted.c_str()))
                KOV_ERROR("Failed to to set trusted ca. File %s \n", trusted.c_str());
        }
    }
    // With a SCEP certificate in use, the file-based client certificate is not loaded.
    if (host->Certificates().ScepCertificateUsed())
        return;
    std::string pfx = kov_full_path("cc.pfx");
    if (!kov_file_exists(pfx.c_str()))
        return;
    std::string passphrase;
    if (!host->Credentials().GetClientCertPassphrase(passphrase)) {
        KOV_ERROR("failed to retrieve client certificate passphrase.\n");
        return;
    }
    if (!ssl.set_client_cert_pkcs12(pfx.c_str(), passphrase.c_str()))
        KOV_ERROR("Failed to to set client certificate. File %s \n", pfx.c_str());
    // The passphrase is needed only to open the file, so its bytes are overwritten before the
    // string gives back its memory.
    kov_wipe_bytes(passphrase.data(), passphrase.size());
}

// Checks reachability and certificate without keeping a connection. It makes at most two attempts,
// one for each address family, and leaves the outcome in the certificate flags, m_bConnectFailed
// and the latency fields.
void CKovGateway::GatewayCheckServerCert() {
    if (!m_host)
        return;
    const char* address = PickIP();
    const bool firstIsV6 = kov_is_ipv6_address(address);
    const bool preferIpv6 = m_host->Settings().GetInitSettings().preferIpv6;
    bool switched = false;
    uint32_t elapsed = 0;
    ProxyParams proxy = m_host->HttpsTransport().GetProxyParamsFor(address, m_pszHost);
    // Handed to the gateway while the local copy is still filled; the copy also serves both
    // attempts and is wiped after the loop.
    SetProxy(&proxy);
    for (;;) {
        m_bConnectFailed = 0;
        const uint16_t port = m_nPort ? m_nPort : 443;
        int failure = 0;
        // Reset on each attempt, so the latency stored at the end belongs to the last attempt and
        // not to both together.
        elapsed = 0;
        m_nCertFlags = kov_gw_take_cert_dates(
            m_host->HttpsTransport().CheckServerCert(address, ServerNameFor(address), port, 0,
                                                     kov_proxy_in_use(&proxy) ? &proxy : nullptr, &elapsed, &failure),
            m_nCertDateFault);
        // Any flag other than a failed connect means the server answered, so the other address
        // family is not tried. Zero flags count as a failure here.
        if (m_nCertFlags != 0 && m_nCertFlags != KOV_GW_CERT_CONNECT_FAILED)
            break;
        if (m_nCertFlags == KOV_GW_CERT_CONNECT_FAILED)
            m_bConnectFailed = 1;
        if (failure != 0)
            m_strLastError = failure_text(failure);
        if (switched) {
            KOV_DEBUG("Already tried both ipv4 and ipv6 for gateway %s\n", GetHost());
            break;
        }
        // Only an attempt with the preferred family may fall back. If IPv6 is preferred but IPv4
        // is already in use, the loop ends after this one attempt.
        if ((m_bUseIpv6 != 0) != preferIpv6) {
            KOV_DEBUG("Already tried %s\n", m_bUseIpv6 ? "ipv6" : "ipv4");
            break;
        }
        m_bUseIpv6 = m_bUseIpv6 ? 0 : 1;
        switched = true;
        KOV_DEBUG("Try use ipv6 %s for gateway %s.\n", m_bUseIpv6 ? "true" : "false", GetHost());
        address = PickIP();
        // PickIP may return an address of the same family when the gateway has no other; trying it
        // again would gain nothing.
        if (kov_is_ipv6_address(address) == firstIsV6)
            break;
    }
    kov_wipe_bytes(&proxy, sizeof proxy);
    // A time below the clock's resolution is stored as 1, so a completed check does not leave 0 in
    // the latency fields.
    int latency = elapsed == 0 ? 1 : static_cast<int>(elapsed);
    m_nPreTunnelLatency = latency;
    m_nTcpConnectTime = latency;
    KOV_DEBUG("pretunnel latency (manual gateway) is %d\n", latency);
}

// Probes the gateway with a full handshake and closes the connection again. True means that the
// handshake worked, not that the certificate was verified: that is in m_nCertFlags, which the
// caller has to look at.
bool CKovGateway::ProcessGatewayConnection(int* tlsStatus) {
    if (!m_host)
        return false;
    const char* address = PickIP();
    const bool firstIsV6 = kov_is_ipv6_address(address);
    const bool preferIpv6 = m_host->Settings().GetInitSettings().preferIpv6;
    const uint16_t port = m_nPort ? m_nPort : 443;
    bool switched = false;
    for (;;) {
        // A new object for each attempt, so no state of a failed handshake carries over to the
        // other address family.
        std::unique_ptr<CKovSSL> ssl(
            new (std::nothrow) CKovSSL(m_host->Settings().GetReceiveTimeout(), m_host->Settings().GetInternalConnectTimeout(), 0));
        if (!ssl || !ssl->m_ctx) {
            KOV_ERROR("Failed to create new CKovSSL object.\n");
            return false;
        }
        std::string trusted = kov_profile_root_ca_path();
        // Remembered apart from the setup, because without the portal's root CA file even a
        // verified status must not set the chain flag below.
        const bool haveRootCa = !trusted.empty() && kov_file_exists(trusted.c_str());
        set_up_connection(m_host, *ssl, true);
        KOV_DEBUG("connect ssl.\n");
        m_strLastError.Empty();
        // Taken whenever a server name is set, even if the host is an address, which differs from
        // ServerNameFor; the name check further down chooses again.
        const char* serverName = m_pszServerName ? m_pszServerName : address;
        KOV_DEBUG("Gateway %s is %s address\n", address, kov_is_ipv6_address(address) ? "an IPv6" : "an IPv4");
        ProxyParams proxy{};
        GetProxy(proxy);
        int status = 0;
        int failure = 0;
        uint32_t elapsed = 0;
        int rc = ssl->do_connect(address, serverName, port, kov_proxy_in_use(&proxy) ? &proxy : nullptr, &status, 1,
                                 &elapsed, &failure);
        kov_wipe_bytes(&proxy, sizeof proxy);
        if (rc != 0) {
            KOV_ERROR("Failed to ssl connect to '%s:%u', Disconect ssl and returns FALSE.\n", address, port);
            // A refused certificate or a proxy login failure ends the probe at once, since the
            // other address family would not cure either. Only the remaining failures go on to the
            // switch.
            if (status == KOV_SSL_RESULT_NOT_VERIFIED) {
                KOV_ERROR(
                    "Server certificate verification failed. Failed to ssl connect to '%s:%u', Disconect ssl "
                    "and returns FALSE.\n",
                    address, port);
                ShowGatewayErrorOnClient(kUnverifiedText, 0, nullptr);
                return false;
            }
            if (status == KOV_SSL_RESULT_PROXY_AUTH) {
                ShowGatewayErrorOnClient("Proxy authentication failed", 0, nullptr);
                return false;
            }
            // Allowed once, and only from the preferred family. If PickIP then gives an address of
            // the same family, control falls through to the error below instead of looping.
            if (!switched && (m_bUseIpv6 != 0) == preferIpv6) {
                m_bUseIpv6 = m_bUseIpv6 ? 0 : 1;
                switched = true;
                const char* next = PickIP();
                if (kov_is_ipv6_address(next) != firstIsV6) {
                    KOV_DEBUG("Try use ipv6 %s for gateway %s.\n", m_bUseIpv6 ? "true" : "false", GetHost());
                    address = next;
                    continue;
                }
            }
            if (switched)
                KOV_DEBUG("Already tried both ipv4 and ipv6 for gateway %s\n", GetHost());
            else
                KOV_DEBUG("Already tried %s\n", m_bUseIpv6 ? "ipv6" : "ipv4");
            m_strLastError = failure_text(failure);
            ShowGatewayErrorOnClient(kUnreachableText, 1, m_strLastError.c_str());
            return false;
        }

        // Written only after a successful handshake; on failure the caller's value is left as it
        // was.
        if (tlsStatus)
            *tlsStatus = status;
        m_bProbed = 1;
        m_nCertFlags = 0;
        // Stays 0 when the dates are fine or cannot be compared; 1 stands for an expired
        // certificate and -1 for one that is not valid yet.
        m_nCertDateFault = 0;
        // Bit 0 only for a chain and name the TLS client really verified.
        if (!haveRootCa) {
            KOV_INFO("Root ca does not exist.\n");
        } else if (status == KOV_SSL_RESULT_VERIFIED) {
            KOV_DEBUG("Internal gateway %s is authenticated with trusted CA.\n", GetHost());
            m_nCertFlags = KOV_GW_CERT_CHAIN_VERIFIED;
        } else {
            KOV_ERROR("Server certificate verification failed. Failed to ssl connect to '%s:%u'\n", address, port);
        }
        // Owned by this scope, unlike the chain read further down, which belongs to the SSL
        // object.
        std::unique_ptr<X509, X509Free> certificate(ssl->get_peer_certificate());
        const bool fips = m_host->Mode().FipsCcActive();
        if (!certificate) {
            KOV_DEBUG("Cannot get server cert of %s\n", GetHost());
        } else {
            // A certificate outside its dates is named so when it is refused.
            if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) < 0)
                m_nCertDateFault = 1;
            else if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) > 0)
                m_nCertDateFault = -1;
            // A plain address is matched as an address; a host name or an IPv4-mapped IPv6 host is
            // matched by the server name.
            const char* name = (m_bIpv4MappedIpv6 || m_bHostIsName) ? serverName : address;
            if (CheckServerCertName(certificate.get(), name, fips ? 1 : 0))
                m_nCertFlags |= KOV_GW_CERT_NAME_MATCHES;
            if (fips) {
                // The chain is borrowed from the connection and must not be freed here, and it has
                // to be read before ssl.reset() below.
                STACK_OF(X509)* chain = ssl->m_ssl ? SSL_get_peer_cert_chain(ssl->m_ssl) : nullptr;
                // A missing chain proves nothing.
                int compliant = chain ? kov_check_chain_fips_compliant(chain) : 0;
                KOV_DEBUG("gw cert chain fips compliant check returns: 0X%08X\n", static_cast<unsigned>(compliant));
                // The mask lets only the compliance bit through, so other bits of the result
                // cannot pass for a verified chain or name.
                m_nCertFlags |= static_cast<uint32_t>(compliant) & KOV_GW_CERT_FIPS_COMPLIANT;
            }
        }
        // Discovery is completed only when chain and name are both proven; either one alone would
        // let another server pass for the internal network.
        if (m_host->Mode().AdvancedInternalHostDetection() && !m_host->DiscoveryTrigger().Done() &&
            (m_nCertFlags & (KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES)) ==
                (KOV_GW_CERT_CHAIN_VERIFIED | KOV_GW_CERT_NAME_MATCHES)) {
            KOV_DEBUG("Set network ready to internal network for advanced IHD\n");
            m_host->DiscoveryTrigger().Complete();
        }
        if (IsServerCertVerified())
            KOV_DEBUG("Server cert is verified for gateway %s\n", GetHost());
        else
            KOV_DEBUG(
                "Failed to verify gateway %s's server certificate using trusted root CA of portal "
                "configuration.\n",
                GetHost());
        KOV_DEBUG("disconnect ssl.\n");
        ssl.reset();
        int latency = elapsed == 0 ? 1 : static_cast<int>(elapsed);
        m_nPreTunnelLatency = latency;
        m_nTcpConnectTime = latency;
        KOV_DEBUG("pretunnel latency in ProcessGatewayConnection is %d\n", latency);
        return true;
    }
}

// Sets up how the peer will be judged, before the handshake. Returns 1 when chain and name must
// verify, 0 when a pin is installed, and -1 when verification is to be skipped but no usable pin
// exists; the caller must not connect after -1.
int CKovGateway::PrepareTls(CKovSSL& ssl, const char* address, const char* serverNameIn, uint16_t port,
                            bool skipVerification, std::string* serverNameOut) {
    const char* serverName = serverNameIn ? serverNameIn : ServerNameFor(address);
    if (serverNameOut)
        *serverNameOut = serverName;
    set_up_connection(m_host, ssl, !skipVerification);
    ssl.set_expected_cert_name(serverName);
    if (!skipVerification)
        return 1;
    // The certificate accepted for this gateway comes first; the transport's pinned certificates
    // are asked only when there is none.
    std::string pin = m_strPinnedMd5;
    if (pin.empty() && m_host) {
        // The certificate may be stored under the address, the server name or the gateway's host,
        // and the first one found decides. If its digest cannot be computed, the later names are
        // not tried and the request is refused.
        for (const char* key : {address, serverName, GetHost()}) {
            std::string der = m_host->HttpsTransport().GetPinnedServerCertificate(key, port);
            if (!der.empty()) {
                pin = pin_of(reinterpret_cast<const unsigned char*>(der.data()), der.size());
                break;
            }
        }
    }
    if (pin.empty() || ssl.set_md5_verify(pin.c_str(), kov_ssl_md5_verify_callback, nullptr) != 0) {
        KOV_ERROR("ConnectSSL: the certificate of gateway %s is neither verified nor accepted; request not sent\n",
                  GetHost());
        return -1;
    }
    return 0;
}

// Returns a connected object that the caller owns and must delete, or null. During a logout,
// failures are only logged, so the user sees no error for a session that is ending.
CKovSSL* CKovGateway::ConnectSSL(bool skipVerification, bool duringLogout) {
    if (!m_host)
        return nullptr;
    std::unique_ptr<CKovSSL> ssl(new (std::nothrow)
                                     CKovSSL(m_host->Settings().GetReceiveTimeout(), m_host->Settings().GetConnectTimeout(), 0));
    if (!ssl || !ssl->m_ctx) {
        KOV_ERROR("ConnectSSL: Failed to create CKovSSL object\n");
        return nullptr;
    }

    // Moves to the other address family when the chosen one has no remote address. If both are
    // empty, the address stays empty and the check below ends the attempt.
    if (!m_bUseIpv6Actual && (!m_pszRemoteHost || !m_pszRemoteHost[0])) {
        KOV_DEBUG("m_pszRemoteHost is empty. Set m_bUseIpv6Actual to true.\n");
        m_bUseIpv6Actual = 1;
    } else if (m_bUseIpv6Actual && !m_szRemoteHostV6[0]) {
        KOV_DEBUG("m_szRemoteHostV6 is empty. Set m_bUseIpv6Actual to false.\n");
        m_bUseIpv6Actual = 0;
    }
    std::string address = m_bUseIpv6Actual ? m_szRemoteHostV6 : (m_pszRemoteHost ? m_pszRemoteHost : "");
    if (address.empty()) {
        KOV_ERROR("Gateway host not ready yet.\n");
        return nullptr;
    }
    // The name the certificate must carry is the gateway's host as the
    // portal configuration gives it, whatever address is connected.
    std::string serverName = ServerNameFor(address.c_str());
    KOV_DEBUG("m_bUseIpv6: %d, m_szPrivateIPv6: %s, m_szPrivateIP: %s\n", m_bUseIpv6, m_szPrivateIPv6.c_str(),
              m_szPrivateIP.c_str());
    // Only the address to connect to changes. The server name was fixed before this, so the
    // certificate is still checked against the gateway's original name or address.
    if (m_bNlb) {
        const CString& inner = m_bUseIpv6 ? m_szPrivateIPv6 : m_szPrivateIP;
        if (!inner.IsEmpty())
            address = inner.c_str();
    }
    const uint16_t port = m_nPort ? m_nPort : 443;
    // Has to come before do_connect, so that a missing pin stops the request before anything goes
    // over the network.
    if (PrepareTls(*ssl, address.c_str(), serverName.c_str(), port, skipVerification) < 0) {
        if (!duringLogout)
            ShowGatewayErrorOnClient(kUnverifiedText, 0, "Server cert verification failed");
        else
            KOV_DEBUG("Skip showing error during logout. status %d\n", KOV_SSL_RESULT_NOT_VERIFIED);
        return nullptr;
    }
    ProxyParams proxy{};
    GetProxy(proxy);
    int status = 0;
    // The last argument asks for verification only without a pin; with one, the callback installed
    // by PrepareTls decides during the handshake.
    int rc = ssl->do_connect(address.c_str(), serverName.c_str(), port, kov_proxy_in_use(&proxy) ? &proxy : nullptr,
                             &status, skipVerification ? 0 : 1);
    kov_wipe_bytes(&proxy, sizeof proxy);
    // Without verification the handshake itself checked the pin; with it,
    // the chain and the name must have verified.
    if (rc == 0 && !skipVerification && status != KOV_SSL_RESULT_VERIFIED) {
        // Turns an unverified handshake into a failure, and the status set with it makes the
        // branch below show the certificate text instead of the unreachable one.
        rc = -1;
        status = KOV_SSL_RESULT_NOT_VERIFIED;
    }
    if (rc != 0) {
        KOV_INFO("ConnectSSL: Failed to connect to '%s:%u'\n", address.c_str(), port);
        if (duringLogout) {
            KOV_DEBUG("Skip showing error during logout. status %d\n", status);
        } else if (status == KOV_SSL_RESULT_NOT_VERIFIED || status == KOV_SSL_RESULT_UNCHECKED) {
            ShowGatewayErrorOnClient(kUnverifiedText, 0, "Server cert verification failed");
        } else if (status == KOV_SSL_RESULT_PROXY_AUTH) {
            ShowGatewayErrorOnClient("Proxy authentication failed", 0, nullptr);
        } else {
            ShowGatewayErrorOnClient(kUnreachableText, 1, "Connection failed");
        }
        return nullptr;
    }
    // Gives up ownership only on success; each earlier return lets the unique_ptr close and free
    // the connection.
    return ssl.release();
}
