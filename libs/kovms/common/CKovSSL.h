#pragma once
// The system's TLS client over OpenSSL. Two transport modes:
//  - socket mode: the object opens its own TCP socket (directly or through
//    an HTTP proxy) and OpenSSL reads and writes it (do_connect, do_send,
//    do_recv);
//  - transport mode: OpenSSL works on two memory BIOs and the records move
//    through a caller's IBasicIO (do_ssl_connect and the do_ssl_* calls).
//
// Result out of do_connect / do_ssl_connect (the connect itself returns 0
// in each of the first three cases):
//   0    the server certificate chain and its name were verified;
//  -1    verification was asked for and failed (also: no peer certificate);
//   1    verification was not asked for: nothing about the certificate is
//        known beyond an MD5 pin, when one was set;
//   407  the proxy asks for authentication (the connect returns -1).
// No caller may take -1 as verified. A failed handshake leaves the
// library's error code (SSL_get_error) in result, except that a rejected
// certificate gives -1 and any other protocol failure
// KOV_SSL_RESULT_PROTOCOL_ERROR (never 1).
//
// One object is used by one thread at a time.
#include <sys/time.h>

#include <cstdint>
#include <string>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "IBasicIO.h"
#include "kov_proxy_params.h"

enum : int {
    KOV_SSL_RESULT_VERIFIED = 0,
    KOV_SSL_RESULT_NOT_VERIFIED = -1,
    KOV_SSL_RESULT_UNCHECKED = 1,
    KOV_SSL_RESULT_PROXY_AUTH = 407,
    KOV_SSL_RESULT_PROTOCOL_ERROR = -100,
};

// The eight ECDHE suites of FIPS-CC mode.
extern const char* const KOV_FIPS_CC_CIPHER_LIST;

class CKovSSL {
public:
    // Error strings, library and algorithms; once per control manager.
    static void Init();

    // recv_timeout: seconds (socket receive time-out and handshake budget).
    // connect_timeout: seconds for the TCP connect. legacy: TLS 1.0 with
    // "AES256-SHA" (ignored in FIPS-CC mode, which means TLS 1.2 only).
    CKovSSL(int recv_timeout, int connect_timeout, int legacy);
    ~CKovSSL();
    CKovSSL(const CKovSSL&) = delete;
    CKovSSL& operator=(const CKovSSL&) = delete;

    // --- set-up -----------------------------------------------------------
    // The file of trusted CAs (PEM). Only the CAs in it are trusted. 1 on
    // success, 0 when the path is too long or the file cannot be loaded.
    int set_trusted_ca(const char* path);

    // Pins the server certificate: md5_hex (32 hex digits) is the expected
    // digest, checked by verify_callback during the handshake instead of the
    // library's chain check. client_cert_callback (may be null) answers
    // certificate requests when no client certificate was set. An empty or
    // null md5_hex only installs client_cert_callback. 0, or -1 when md5_hex
    // is not hex (no digest is then kept).
    int set_md5_verify(const char* md5_hex, int (*verify_callback)(X509_STORE_CTX*, void*),
                       int (*client_cert_callback)(SSL*, X509**, EVP_PKEY**));

    // The client certificate, its key and chain from a PKCS#12 file opened
    // with passphrase (old RC2/3DES files included). 1 on success, else 0.
    int set_client_cert_pkcs12(const char* path, const char* passphrase);

    // The name (or address) the server certificate must carry when it is
    // verified, in place of the TLS server name or the connected host; e.g.
    // the name a load-balanced gateway reported. Null or empty: none.
    void set_expected_cert_name(const char* name);

    // --- socket mode ------------------------------------------------------
    // host: name or address; sni_name: server name for the handshake and the
    // name checked (null: host is checked, no server name sent); proxy: may
    // be null or empty. error: -2 name not resolved, -3 connect timed out.
    int do_connect(const char* host, const char* sni_name, uint16_t port, const ProxyParams* proxy, int* result,
                   int verify, uint32_t* elapsed_ms = nullptr, int* error = nullptr);
    // The TLS part on a connected socket, which the object then owns.
    int do_connect(int socket, int* result, int verify, const char* sni_name);
    int do_tcp_connect(const char* host, uint16_t port, const ProxyParams* proxy, int* result, uint32_t* elapsed_ms,
                       int* error);
    // The handshake on the non-blocking socket within the time budget,
    // waiting in poll; the socket stays non-blocking.
    int SSL_connect_compound();
    // After the handshake the socket is non-blocking; do_send and do_recv
    // wait in poll (ended at once by a cancelled connect or one of the
    // thread's quit events) only when the library would block.
    // 0 when everything was written, -1 or -2 on failure (also when the
    // socket took nothing for about ten seconds).
    int do_send(const void* buffer, uint32_t length);
    // Plain bytes read; 0 when nothing arrived within timeout; -2 when the
    // peer closed; -1 on failure. Null timeout: waits for data, each wait
    // as long as the socket's receive time-out (endless without one), and
    // fails after 50 empty waits.
    int do_recv(void* buffer, int length, const timeval* timeout);

    // --- transport mode ---------------------------------------------------
    int do_ssl_connect(IBasicIO* transport, int* result);
    int do_ssl_send(const void* buffer, int length);
    // buffer: at least 512 bytes; at most 511 plain bytes come back.
    int do_ssl_recv(void* buffer);
    int do_ssl_encrypt(const void* plain, int length, void* out, int out_size);
    int do_ssl_decrypt(const void* tls, int length, void* out, int out_size);
    int do_ssl_decrypt_first(const void* tls, int length, void* out, int out_size);
    int do_ssl_decrypt_next(void* out, int out_size);
    int do_ssl_read_pending();

    // --- both modes -------------------------------------------------------
    void do_disconnect();
    // 1 when certificate verifies against m_trustedCaFile and carries the
    // expected name, else 0.
    int verify_cert(X509* certificate);
    // 1 when X509_verify_cert succeeds with store (and the expected name,
    // when one is known), else 0.
    int check_cert(X509_STORE* store, X509* certificate);

    // The server's certificate of the current connection (a new reference,
    // free with X509_free), or null.
    X509* get_peer_certificate() const;

    // --- state (read and set by the owners) -------------------------------
    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    unsigned char* m_md5 = nullptr;  // expected certificate digest (delete[])
    uint32_t m_md5Len = 0;
    int32_t m_recvTimeout = 0;
    int32_t m_connectTimeout = 0;
    uint32_t m_tcpConnectSeconds = 0;
    // The seconds the last handshake waited for a server that took the
    // connection and never answered; 0 when it did not time out.
    int m_handshakeSilentSeconds = 0;
    int32_t m_nonBlockingConnect = 0;
    int m_socket = -1;
    int32_t m_tcpPending = 1;
    BIO* m_readBio = nullptr;
    BIO* m_writeBio = nullptr;
    IBasicIO* m_basicIO = nullptr;
    uint32_t m_pendingBytes = 0;
    char m_trustedCaFile[256] = {};
    int32_t m_largeBuffers = 0;

private:
    bool fips_cc_ = false;        // the FIPS-CC flag as read at construction
    std::string expected_name_;   // set_expected_cert_name
    std::string connect_host_;    // host of the running do_connect(host, ...)
    std::string check_name_;      // name verify_cert checks for this connection

    SSL* new_connection(bool fips_cc, bool transport_mode);
    int handshake_failure_code(int ret) const;
    void free_connection();
    void choose_check_name(const char* sni_name, int socket);
    bool transport_ready() const;
    bool flush_write_bio();
    int report_peer_certificate(int* result, int verify, int subject_level);
};

// Context-wide information callback: handshake states, alerts, exits.
void apps_ssl_info_callback(const SSL* ssl, int where, int ret);
// Per-connection information callback of the transport mode.
void kov_ssl_info_callback(const SSL* ssl, int where, int ret);
// Logs and empties the library's error queue. 0.
int kov_log_ssl();
// The text of a packed error code from the library's error queue
// (ERR_get_error, ERR_peek_error; never an SSL_get_error result); thread-safe.
// "no error queued" for 0.
std::string kov_ssl_error_text(unsigned long code);
// The text of the oldest error queued for this thread, which stays queued.
std::string kov_ssl_error_text();
