// The service's TLS probes of a server: is it reachable, and what does its
// certificate prove.
#include "service/CKovMSService.h"

#include <memory>
#include <new>
#include <string>

#include <openssl/x509.h>

#include "CKovSSL.h"
#include "kov_cert_fips.h"
#include "kov_cert_name.h"
#include "kov_log.h"
#include "kov_profile_trust.h"

namespace {

// Probes a server over TLS and reports the findings. CheckPortalConnection answers 1 or 0 for a
// connect that worked or not, while CheckServerCert gathers these bits from the connect, the
// certificate's dates and name and, with FIPS-CC active, its chain. Both build a CKovSSL of their
// own with the timeouts of the init settings. The root CA file has to be set before the connect,
// and the certificate and chain are read before the disconnect.
enum : uint32_t {
    kCertVerifiedByRoot = 0x1,
    kCertNameMatches = 0x2,
    kCertObtained = 0x1000,
    kConnectFailed = 0x4000,
    kCertExpired = 0x10000,     // with kCertObtained: past its end
    kCertNotYetValid = 0x20000,  // with kCertObtained: before its start
    // This value contains the bits 0x10000 and 0x20000 but not 0x1000, so the two date flags can
    // be read only when kCertObtained is set as well.
    kFipsNoCompliantCert = 0xEFEF0100u,
};

// Lets a unique_ptr release the certificate on every way out; it is not called for a null pointer.
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

int CKovMSService::CheckPortalConnection(const char* address, const char* host, uint16_t port) {
    if (!address || !*address) {
        KOV_ERROR("pszDest is empty for CheckPortalConnection\n");
        return 0;
    }
    KOV_DEBUG("Check portal connection %s\n", address);
    const InitSettings& settings = GetInitSettings();
    std::unique_ptr<CKovSSL> ssl(new (std::nothrow) CKovSSL(settings.receiveTimeout, settings.connectTimeout, 0));
    // The object can exist without a usable context, so m_ctx is tested as well.
    if (!ssl || !ssl->m_ctx) {
        KOV_ERROR("Failed to create new CKovSSL object.\n");
        return 0;
    }
    ProxyParams proxy = GetProxyParamsFor(address, host);
    int result = 0;
    // The return value alone decides; the detail in result is not looked at.
    int connected = ssl->do_connect(address, host, port, &proxy, &result, 0) == 0;
    ssl->do_disconnect();
    return connected;
}

// A mask of 0x1003 means verified by the root, name matches and certificate obtained (0x1 + 0x2 +
// 0x1000); the same certificate past its end gives 0x11003. The early returns of 0 leave
// tcp_connect_ms and error unwritten, so the caller should initialise both.
uint32_t CKovMSService::CheckServerCert(const char* address, const char* host, uint16_t port, int /*flag*/,
                                        const ProxyParams* proxy, uint32_t* tcp_connect_ms, int* error) {
    if (!address || !*address) {
        KOV_ERROR("pszDest is empty for CheckServerCert()\n");
        return 0;
    }
    KOV_DEBUG("Check cert of server %s\n", address);
    const InitSettings& settings = GetInitSettings();
    std::unique_ptr<CKovSSL> ssl(new (std::nothrow) CKovSSL(settings.receiveTimeout, settings.connectTimeout, 0));
    if (!ssl || !ssl->m_ctx) {
        KOV_ERROR("Failed to create new CKovSSL object.\n");
        return 0;
    }

    // Only the portal's saved root CAs are trusted; without them nothing
    // verifies.
    std::string root_file = kov_profile_root_ca_path();
    if (!root_file.empty() && IsFileExist(root_file.c_str())) {
        KOV_DUMP("set trusted root ca file %s\n", root_file.c_str());
        // A file that is missing or fails to load does not end the probe: the connect still runs,
        // and the dates and the name can still be reported.
        if (!ssl->set_trusted_ca(root_file.c_str()))
            KOV_ERROR("Failed to to set trusted ca. File %s \n", root_file.c_str());
    } else {
        KOV_DEBUG("File %s does not exist.\n", root_file.c_str());
    }

    // Declared outside the if because proxy may point to it until the connect is done.
    ProxyParams own_proxy{};
    if (!proxy) {
        own_proxy = GetProxyParamsFor(address, host);
        proxy = &own_proxy;
    }
    uint32_t bits = 0;
    int result = 0;
    int connect_error = 0;
    uint32_t elapsed_ms = 0;
    if (ssl->do_connect(address, host, port, proxy, &result, 1, &elapsed_ms, &connect_error) != 0) {
        // A failed connect is not always an unreachable server: the three named results leave
        // kConnectFailed clear, and the default case sets it.
        switch (result) {
        case KOV_SSL_RESULT_NOT_VERIFIED:
            KOV_ERROR("Server certificate verification failed %s\n", address);
            break;
        case KOV_SSL_RESULT_UNCHECKED:
            KOV_DEBUG("Failed to check server certificate of %s.\n", address);
            break;
        case KOV_SSL_RESULT_PROXY_AUTH:
            KOV_ERROR("Proxy auth failed while checking portal server certificate.\n");
            break;
        default:
            KOV_ERROR("ConnectSSL: Failed to connect to '%s:%u'. Disconnect ssl.\n", address, port);
            bits |= kConnectFailed;
            // An error code from do_connect is kept; the fallback makes sure that kConnectFailed
            // comes with a nonzero code.
            if (connect_error == 0)
                connect_error = -4;  // not reachable
            break;
        }
    } else if (result != KOV_SSL_RESULT_NOT_VERIFIED) {
        bits |= kCertVerifiedByRoot;
        KOV_DEBUG("CheckServerCert: certificate of server %s is signed by trusted root ca.\n", address);
    }
    if (tcp_connect_ms)
        *tcp_connect_ms = elapsed_ms;
    if (error)
        *error = connect_error;

    const bool fips = IsFipsCcActive();
    // Asked for after a failed connect too, since a certificate that did not verify can still be
    // described.
    std::unique_ptr<X509, X509Deleter> certificate(ssl->get_peer_certificate());
    if (certificate) {
        bits |= kCertObtained;
        // X509_cmp_current_time is negative for a time at or before now and positive for a later
        // one. The else keeps the two date bits from being set together here.
        if (X509_cmp_current_time(X509_get0_notAfter(certificate.get())) < 0)
            bits |= kCertExpired;
        else if (X509_cmp_current_time(X509_get0_notBefore(certificate.get())) > 0)
            bits |= kCertNotYetValid;
        // The address stands in as the expected name when no host is given.
        bool name_matches = CheckServerCertName(certificate.get(), host ? host : address, fips ? 1 : 0);
        if (name_matches)
            bits |= kCertNameMatches;
        if (fips) {
            // The chain still belongs to the SSL object: it must not be freed here, nor used after
            // do_disconnect.
            STACK_OF(X509)* chain = ssl->m_ssl ? SSL_get_peer_cert_chain(ssl->m_ssl) : nullptr;
            KOV_DEBUG("cert chain size=%d\n", chain ? sk_X509_num(chain) : 0);
            int compliant = kov_check_chain_fips_compliant(chain);
            KOV_DEBUG("cert chain fips compliant check returns: 0X%08X\n", static_cast<unsigned>(compliant));
            // The check's result is merged as bits, so new flags in the enum must not collide with
            // its values.
            bits |= static_cast<uint32_t>(compliant);
            if (!name_matches)
                KOV_ERROR("Failed validation of the X509v3 certificate. Presented Identifier does not match "
                          "Reference identifier.\n");
        }
    } else {
        KOV_DEBUG("Cannot get server cert of %s\n", address);
        if (fips) {
            bits |= kFipsNoCompliantCert;
            KOV_ERROR("FIPS-CC error: server doesn't have FIPS-CC compliant cert configured.\n");
        }
    }
    ssl->do_disconnect();
    KOV_DUMP("CheckServerCert() returns 0x%x\n", bits);
    return bits;
}
