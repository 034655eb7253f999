#pragma once
// TLS peers for tests: a small certificate authority made with the openssl
// command at test time, and openssl s_server on a loopback port.
#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"
#include "loopback_ports.h"
#include "test_support.h"
#include "tinyproxy_peer.h"

namespace kovtest {


// The test PKI: certificate authorities and certificates made with the
// openssl command at test time in a temporary folder, removed when the test
// program ends. Two sets, each made once per test program:
//
// get(), the TLS set: root CA -> intermediate CA -> leaf certificates.
// Every server certificate names "localhost", "tls.test", 127.0.0.1 and ::1
// unless said otherwise. Keys are EC P-256 unless said otherwise.
//
// http_set(), the HTTP client's set, reached by name through cert(), key()
// and file(): root CA "root" (trusted by the tests) with its CRL
// "root.crl.pem"; server certificates issued by it, all for "localhost",
// 127.0.0.1 and ::1 unless said otherwise:
//   "valid", "wrong_name" (only "elsewhere.test"), "expired" (2020),
//   "revoked" (listed in the CRL), "wrong_usage" (client authentication only);
// "stranger_ca" (not trusted) and "unknown_issuer" issued by it;
// "client_ca" and "client" (client authentication), also as "client.p12"
// with passphrase "p12-pass" and "client_legacy.p12" protected the old way.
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
    static const TestPki& http_set();
    // Makes both sets into dir/tls and dir/http (replacing dir), for the
    // test programs of a ctest run to copy (KOV_TEST_PKI_CACHE) instead of
    // each making its own keys.
    static void write_cache(const std::string& dir);

    // Files of the set by name: "<name>.pem", "<name>.key", or any file.
    std::string cert(const std::string& name) const { return dir + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir + "/" + name + ".key"; }
    std::string file(const std::string& name) const { return dir + "/" + name; }
    // Made with the set or thrown (the test fails with the command).
    bool ok() const { return true; }
    std::string error() const { return ""; }

    // Issues a certificate with a CA of the set (get(): "int", the
    // default, or "root"; http_set(): the CA's name), or self-signs when
    // issuer is "self". key_spec: "ec:P-256", "ec:P-224", "rsa:2048",
    // "rsa:1024", "rsa:2048:3" (exponent 3). extensions: lines of an openssl
    // extension section. The subject is "/CN=<common_name>" (the name when
    // empty). Returns the certificate path; the key is <name>.key beside it.
    std::string issue(const std::string& name, const std::string& key_spec, const std::string& issuer,
                      const std::string& extensions, const std::string& extra_ca_args = "",
                      const std::string& common_name = "") const;

    // The CA of the set revokes the certificate <name>.pem; gencrl writes
    // the CA's CRL to out (PEM). ca_index is the CA's database (for
    // openssl ocsp -index).
    void revoke(const std::string& ca, const std::string& name) const;
    void gencrl(const std::string& ca, const std::string& out) const;
    std::string ca_index(const std::string& ca) const { return dir + "/" + ca_section(ca) + "/index.txt"; }

private:
    // A CA section named section whose certificate and key are
    // <cert_name>.pem/.key; serials start at serial.
    void add_ca(const std::string& section, const std::string& cert_name, const std::string& serial);
    std::string ca_section(const std::string& issuer) const;
    void pkcs12(const std::string& out, const std::string& name, const std::string& chain,
                const std::string& password, bool legacy) const;
    void generate();
    void name_files();
    void generate_http_set();
    std::string ca_config_;
    bool http_ = false;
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
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    uint16_t port() const { return port_; }
    bool running() const { return port_ != 0; }
    // Everything s_server printed so far.
    std::string output() const;

private:
    TempDir dir_;
    ChildProcess child_;
    uint16_t port_ = 0;
};

}  // namespace kovtest
