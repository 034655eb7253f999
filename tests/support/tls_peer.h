#pragma once
// TLS peers for tests: a small certificate authority made with the openssl
// command at test time, openssl s_server on a loopback port, and tinyproxy.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace kovtest {


// A test PKI in a temporary folder, made once per test program:
//   root CA -> intermediate CA -> leaf certificates.
// Every server certificate names "localhost", "tls.test", 127.0.0.1 and ::1
// unless said otherwise. Keys are EC P-256 unless said otherwise.
struct TestPki {
    std::string dir;
    std::string root;          // root CA certificate
    std::string intermediate;  // intermediate CA certificate
    std::string bundle;        // root and intermediate (the trust file that verifies the leaves)
    std::string leaf, leaf_key;          // valid server certificate
    std::string expired, expired_key;    // valid names, validity ended in 2020
    std::string wrong_name, wrong_name_key;  // names only "other.test"
    std::string self_signed, self_signed_key;  // not issued by the CA
    std::string big_leaf, big_leaf_key;  // valid (server and client use), DER form larger than 4096 bytes
    std::string big_p12;                 // PKCS#12 of big_leaf and the intermediate
    std::string rsa_leaf, rsa_leaf_key;  // valid, RSA 2048 (for the TLS 1.0 mode)
    std::string client, client_key;      // client certificate (clientAuth) issued by the intermediate
    std::string client_p12, client_p12_legacy;  // PKCS#12 of client, key and intermediate
    std::string client_p12_password;

    static const TestPki& get();

    // Issues a certificate with the intermediate CA (or self-signs when
    // issuer is "self", or signs with the root when issuer is "root").
    // key_spec: "ec:P-256", "ec:P-224", "rsa:2048", "rsa:1024", "rsa:2048:3"
    // (exponent 3). extensions: lines of an openssl extension section.
    // Returns the certificate path; the key is <name>.key beside it.
    std::string issue(const std::string& name, const std::string& key_spec, const std::string& issuer,
                      const std::string& extensions, const std::string& extra_ca_args = "") const;

private:
    void generate();
    std::string ca_config_;
};

// openssl s_server on 127.0.0.1 with a port of its own choosing, answering
// each line with the line reversed (-rev) unless other arguments say so.
// Stopped by the destructor.
class TlsServer {
public:
    struct Options {
        std::string cert;
        std::string key;
        std::string chain;                    // extra certificates sent with cert
        std::string version = "-tls1_3";      // "-tls1_2", "-tls1_3", "-tls1", or "" for any
        std::vector<std::string> extra;       // more s_server arguments
        bool reverse = true;                  // -rev
    };
    explicit TlsServer(const Options& options);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    uint16_t port() const { return port_; }
    bool running() const { return port_ != 0; }
    // Everything s_server printed so far.
    std::string output() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// tinyproxy on 127.0.0.1 (a free port); with user and password it asks
// clients for Basic authorisation. Stopped by the destructor.
class TinyProxy {
public:
    explicit TinyProxy(const std::string& user = "", const std::string& password = "");
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    uint16_t port() const { return port_; }
    bool running() const { return port_ != 0; }

private:
    TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// A port that was free on 127.0.0.1 a moment ago.
uint16_t free_loopback_port();

// A TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port);

}  // namespace kovtest
