// CKovSSL: construction, set-up, certificate checks and disconnect. The
// socket mode lives in CKovSSL_socket.cpp, the transport mode in
// CKovSSL_transport.cpp.
#include "CKovSSL.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "kov_fips_state.h"
#include "kov_host_text.h"
#include "kov_log.h"
#include "kov_sigpipe_guard.h"
#include "kovplatform/pkcs12_reader.h"
#include "kov_util.h"
#include "kov_inx_addr.h"

// The order is the preference offered: the AES-256 suites come before the AES-128 ones, and GCM
// before CBC within each key size.
const char* const KOV_FIPS_CC_CIPHER_LIST =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256";

namespace {

struct X509StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// The last choice of choose_check_name. Yields an empty string for a negative socket, a failed
// getpeername or a family other than IPv4 and IPv6; verify_cert then refuses the certificate for
// want of a name.
std::string peer_address(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (socket < 0 || getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

void CKovSSL::Init() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    KOV_DUMP("ssl init\n");
}

// A failed SSL_CTX_new leaves m_ctx null instead of throwing; the set-up methods and
// new_connection test for that and report failure.
CKovSSL::CKovSSL(int recv_timeout, int connect_timeout, int legacy)
    : m_recvTimeout(recv_timeout), m_connectTimeout(connect_timeout) {
    fips_cc_ = kov_fips_cc_mode();
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx) {
        KOV_INFO("%s() failed: %s\n", "SSL_CTX_new", ERR_reason_error_string(ERR_peek_last_error()));
        ERR_clear_error();
        return;
    }
    if (fips_cc_) {
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION);
    } else if (legacy) {
        // TLS 1.0 with SHA-1 handshake signatures needs security level 0;
        // it is lowered for this mode only.
        SSL_CTX_set_security_level(m_ctx, 0);
        SSL_CTX_set_min_proto_version(m_ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(m_ctx, TLS1_VERSION);
    } else {
        SSL_CTX_set_options(m_ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3);
    }
    SSL_CTX_set_info_callback(m_ctx, apps_ssl_info_callback);
    if (legacy && !fips_cc_ && SSL_CTX_set_cipher_list(m_ctx, "AES256-SHA") != 1) {
        KOV_ERROR("SSL_CTX_set_cipher_list failed\n");
        ERR_clear_error();
    }
    // Lets the library read on past records without application data instead of returning early.
    // On a non-blocking socket a call can still end in SSL_ERROR_WANT_READ.
    SSL_CTX_set_mode(m_ctx, SSL_MODE_AUTO_RETRY);
}

CKovSSL::~CKovSSL() {
    // In the transport mode the owner disconnects first; a connection left
    // over is freed here all the same so that nothing leaks.
    if (m_socket >= 0 || m_ssl)
        do_disconnect();
    if (m_ctx)
        SSL_CTX_free(m_ctx);
    if (m_md5) {
        memset(m_md5, 0, m_md5Len);
        delete[] m_md5;
    }
}

int CKovSSL::set_trusted_ca(const char* path) {
    // A path of 255 characters still fits with its terminator; a longer one is refused, as a
    // truncated path could name another file.
    if (!path || strlen(path) >= sizeof m_trustedCaFile || !m_ctx)
        return 0;
    // Kept because verify_cert loads the file anew for each check, so it must still be readable
    // after the handshake.
    kov_strlcpy(m_trustedCaFile, path, sizeof m_trustedCaFile);
    KOV_DUMP("set trusted root ca file %s\n", m_trustedCaFile);
    // The chain is checked after the handshake (verify_cert). A pinned
    // digest keeps peer verification on: with it off, the library would
    // ignore the pin's verdict.
    if (!m_md5)
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
    if (SSL_CTX_load_verify_locations(m_ctx, m_trustedCaFile, nullptr) != 1) {
        kov_log_ssl();
        return 0;
    }
    return 1;
}

int CKovSSL::set_md5_verify(const char* md5_hex, int (*verify_callback)(X509_STORE_CTX*, void*),
                            int (*client_cert_callback)(SSL*, X509**, EVP_PKEY**)) {
    if (!m_ctx)
        return -1;
    if (m_md5) {
        KOV_WARN("chksum was set before\n");
        memset(m_md5, 0, m_md5Len);
        delete[] m_md5;
        m_md5 = nullptr;
        m_md5Len = 0;
    }
    if (md5_hex && md5_hex[0]) {
        int count = 0;
        // The digest is binary, so its length has to be kept beside it in m_md5Len.
        m_md5 = kov_str2val(md5_hex, &count);
        if (!m_md5) {
            KOV_ERROR("kov_str2val(%s) failed\n", md5_hex);
            return -1;
        }
        m_md5Len = static_cast<uint32_t>(count);
        // Overrides the SSL_VERIFY_NONE an earlier set_trusted_ca chose, so the two calls may come
        // in either order. SSL_new copies the verify mode, so both belong before the connect.
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
        // The callback runs in place of the library's chain check and gets this object as its
        // argument, through which it can reach m_md5. The context must therefore not be used once
        // the object is gone.
        SSL_CTX_set_cert_verify_callback(m_ctx, verify_callback, this);
    }
    // Not reached when the digest fails to parse, so the earlier client certificate callback then
    // stays installed.
    SSL_CTX_set_client_cert_cb(m_ctx, client_cert_callback);
    return 0;
}

int CKovSSL::set_client_cert_pkcs12(const char* path, const char* passphrase) {
    if (!m_ctx || !path)
        return 0;
    int ok = 0;
    // The context takes its own references to the certificate, key and chain below, so the reader
    // may go at the end of this method. The certificate has to be set first: the key is checked
    // against it and the chain is attached to it.
    kovplatform::Pkcs12Reader p12 = kovplatform::Pkcs12Reader::from_file(path, passphrase ? passphrase : "");
    if (!p12.opened() || !p12.key() || !p12.certificate()) {
        KOV_ERROR("Failed to read PKCS12 file %s\n", path);
    } else if (SSL_CTX_use_certificate(m_ctx, p12.certificate()) != 1 ||
               SSL_CTX_use_PrivateKey(m_ctx, p12.key()) != 1 || SSL_CTX_check_private_key(m_ctx) != 1 ||
               SSL_CTX_set1_chain(m_ctx, p12.chain()) != 1) {
        KOV_ERROR("Failed to use the client certificate of %s\n", path);
    } else {
        KOV_DEBUG("client certificate set from %s\n", path);
        ok = 1;
    }
    // SSL_get_error looks at the thread's error queue, so an entry left over from a successful
    // load could make a later TLS call look like a protocol failure.
    if (ok)
        ERR_clear_error();
    else
        kov_log_ssl();
    return ok;
}

// X509_VERIFY_PARAM_set1_ip_asc takes IPv6 addresses without brackets. The name is copied by
// choose_check_name, so a change made during a connection counts from the next one.
void CKovSSL::set_expected_cert_name(const char* name) { expected_name_ = kov_without_brackets(name); }

// The caller owns the returned object. transport_mode only selects the log level of the FIPS
// message.
SSL* CKovSSL::new_connection(bool fips_cc, bool transport_mode) {
    SSL* ssl = m_ctx ? SSL_new(m_ctx) : nullptr;
    if (!ssl) {
        KOV_ERROR("Server error: Create SSL context failed\n");
        ERR_clear_error();
        return nullptr;
    }
    if (fips_cc) {
        if (transport_mode)
            KOV_INFO("set preferred cipher list for fips..\n");
        else
            KOV_DEBUG("FIPS-CC: set preferred cipher list for fips\n");
    }
    // A failure here is fatal, because the connection would otherwise go on with the context's
    // default ciphers.
    if (fips_cc && SSL_set_cipher_list(ssl, KOV_FIPS_CC_CIPHER_LIST) != 1) {
        KOV_ERROR("FIPS-CC error: failed to set preferred cipher list.\n");
        ERR_clear_error();
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

// Call this right after the failed handshake, before m_ssl is freed or the error queue emptied:
// SSL_get_error needs both.
int CKovSSL::handshake_failure_code(int ret) const {
    int code = SSL_get_error(m_ssl, ret);
    if (code != SSL_ERROR_SSL)
        return code;
    // With a pin, peer verification is on and a rejected certificate ends the
    // handshake; without one the library's own verdict decides nothing.
    if (m_md5 && SSL_get_verify_result(m_ssl) != X509_V_OK)
        return KOV_SSL_RESULT_NOT_VERIFIED;
    // SSL_ERROR_SSL is 1, the same number as KOV_SSL_RESULT_UNCHECKED, so passing it on would read
    // as a completed, unchecked connect; -100 replaces it. Other codes, such as
    // SSL_ERROR_WANT_READ (2), go out unchanged.
    return KOV_SSL_RESULT_PROTOCOL_ERROR;
}

// Ends the TLS layer only and leaves m_socket open, which lets do_connect start a new session on a
// socket it was given.
void CKovSSL::free_connection() {
    if (m_ssl) {
        KOV_DUMP("Disconnect SSL \n");
        {
            KovSigpipeGuard guard;
            // Called once, so it sends the close notice without waiting for the peer's. That write
            // can hit a connection the peer has already dropped, hence the guard around it.
            SSL_shutdown(m_ssl);
        }
        SSL_free(m_ssl);  // frees the memory BIOs attached to it
        ERR_clear_error();
        m_ssl = nullptr;
        // These two pointed at BIOs that went with m_ssl. The transport is merely forgotten, since
        // it belongs to the caller.
        m_readBio = nullptr;
        m_writeBio = nullptr;
        m_basicIO = nullptr;
        m_pendingBytes = 0;
    }
    // Done even without a connection, so a name from an earlier server cannot be used for the
    // next; until choose_check_name runs again, verify_cert returns 0.
    check_name_.clear();
}

// The TLS layer goes first because its close notice needs the descriptor open. Setting m_socket to
// -1 makes a second call harmless, where closing the old number again could hit an unrelated
// descriptor.
void CKovSSL::do_disconnect() {
    free_connection();
    if (m_socket >= 0) {
        KOV_DUMP("Disconnect tcp socket \n");
        close(m_socket);
        m_socket = -1;
    }
}

// The first non-empty source wins: the configured name, the TLS server name, the connected host,
// then the peer's address. With no configured name and a null sni_name, do_connect(host, ...)
// checks host, while the overload taking a socket falls through to the address.
void CKovSSL::choose_check_name(const char* sni_name, int socket) {
    if (!expected_name_.empty())
        check_name_ = expected_name_;
    else if (sni_name && sni_name[0])
        check_name_ = kov_without_brackets(sni_name);
    else if (!connect_host_.empty())
        check_name_ = connect_host_;
    else
        check_name_ = peer_address(socket);
}

X509* CKovSSL::get_peer_certificate() const { return m_ssl ? SSL_get1_peer_certificate(m_ssl) : nullptr; }

// Turns verify_cert's 1 or 0 into a result of 0 or -1. The return value is 0 even for a rejected
// certificate, because it only says that the handshake succeeded; the verdict is in result alone.
int CKovSSL::report_peer_certificate(int* result, int verify, int subject_level) {
    if (!verify) {
        *result = 1;
        return 0;
    }
    X509* cert = SSL_get1_peer_certificate(m_ssl);
    if (!cert) {
        KOV_ERROR("Failed to SSL_get_peer_certificate\n");
        *result = -1;
        return 0;
    }
    // Separate from the pin's callback, which has already ruled during the handshake: with both a
    // pin and verify set, the certificate must pass both.
    if (verify_cert(cert)) {
        *result = 0;
    } else {
        *result = -1;
        if (kov_log_enabled(static_cast<unsigned>(subject_level))) {
            char subject[1024], issuer[1024];
            X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
            X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
            KOV_LOG(static_cast<unsigned>(subject_level), "Open_SSL_connection: subject '%s'\n", subject);
            KOV_LOG(static_cast<unsigned>(subject_level), "Open_SSL_connection: issuer '%s'\n", issuer);
        }
    }
    // SSL_get1_peer_certificate added a reference, which has to be dropped whatever the verdict.
    X509_free(cert);
    return 0;
}

int CKovSSL::verify_cert(X509* certificate) {
    if (!certificate) {
        KOV_ERROR("Invalid parameter for check()\n");
        return 0;
    }
    // check_cert skips the name check when the name is empty, so without this test a certificate
    // issued to any host by a trusted CA would pass.
    if (check_name_.empty()) {
        KOV_ERROR("No host name to check the server certificate against\n");
        return 0;
    }
    std::unique_ptr<X509_STORE, X509StoreFree> store(X509_STORE_new());
    if (!store) {
        KOV_ERROR("Failed to X509_STORE_new\n");
        return 0;
    }
    // The lookup belongs to the store and is released with it.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_file());
    if (!lookup) {
        KOV_ERROR("Failed to X509_STORE_add_lookup\n");
        return 0;
    }
    // Only the given file: the library's default CA directory is never added.
    if (!m_trustedCaFile[0] || X509_LOOKUP_load_file(lookup, m_trustedCaFile, X509_FILETYPE_PEM) != 1) {
        KOV_DEBUG("Failed to X509_LOOKUP_load_file\n");
        ERR_clear_error();
        return 0;
    }
    return check_cert(store.get(), certificate);
}

int CKovSSL::check_cert(X509_STORE* store, X509* certificate) {
    if (!certificate || !store) {
        KOV_ERROR("Invalid parameter for check()\n");
        return 0;
    }
    std::unique_ptr<X509_STORE_CTX, X509StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx) {
        KOV_ERROR("Failed to X509_STORE_CTX_new\n");
        return 0;
    }
    // X509_STORE_set_flags adds to the flags already there, so zero changes nothing and a caller's
    // store keeps its own.
    X509_STORE_set_flags(store, 0);
    // No untrusted certificates are passed, so intermediates the server sent play no part and the
    // chain has to be built from the store.
    if (X509_STORE_CTX_init(ctx.get(), store, certificate, nullptr) != 1) {
        KOV_ERROR("Failed to X509_STORE_CTX_init\n");
        ERR_clear_error();
        return 0;
    }
    if (!check_name_.empty()) {
        // Owned by the context and present only after X509_STORE_CTX_init, so the name is set
        // between that call and X509_verify_cert.
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
        int set;
        // An address is compared with the certificate's IP entries, a host name with its DNS
        // names, so the two need different setters.
        if (kov_is_address_literal(check_name_.c_str())) {
            set = X509_VERIFY_PARAM_set1_ip_asc(param, check_name_.c_str());
        } else {
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            set = X509_VERIFY_PARAM_set1_host(param, check_name_.c_str(), check_name_.size());
        }
        if (set != 1) {
            KOV_ERROR("Failed to set the name %s to check\n", check_name_.c_str());
            ERR_clear_error();
            return 0;
        }
    }
    // Checks chain and name in one go. The result can also be negative on an internal error, so
    // only a value above zero counts as verified.
    int ret = X509_verify_cert(ctx.get());
    KOV_DUMP("X509_verify_cert result is %d\n", ret);
    if (ret <= 0) {
        KOV_DEBUG("Unable to verify server cert. Result is %s \n",
                  X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
        ERR_clear_error();
    }
    return ret > 0 ? 1 : 0;
}
