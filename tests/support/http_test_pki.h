#pragma once
// Certificates for the HTTP client's tests, made at test time with the
// openssl command (req and ca) in a temporary folder: a trusted root CA and
// its CRL, server certificates for each condition, a CA of its own for
// client certificates and one client certificate as PEM and PKCS#12.
#include <string>
#include <vector>

#include "test_support.h"

namespace kovtest {

// Runs a program with its arguments (no shell); its output goes to the file
// when one is named, else it is dropped. The exit status, -1 when it could
// not run.
int run_program(const std::vector<std::string>& arguments, const std::string& output_file = "");

class HttpTestPki {
public:
    // Makes everything; ok() tells whether every openssl step worked.
    HttpTestPki();
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

    // PEM files of the certificates; key files are "<name>.key".
    std::string cert(const std::string& name) const { return dir_.file(name + ".pem"); }
    std::string key(const std::string& name) const { return dir_.file(name + ".key"); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // Root CA "root" (trusted by the tests) with its CRL "root.crl.pem";
    // server certificates issued by it, all for "localhost", 127.0.0.1 and ::1
    // unless said otherwise:
    //   "valid", "wrong_name" (only "elsewhere.test"), "expired" (2020),
    //   "revoked" (listed in the CRL), "wrong_usage" (client authentication only);
    // "stranger_ca" (not trusted) and "unknown_issuer" issued by it;
    // "client_ca" and "client" (client authentication), also as
    // "client.p12" with passphrase "p12-pass" and "client_legacy.p12"
    // protected the old way.
private:
    bool step(const std::vector<std::string>& arguments);
    bool make_ca(const std::string& name, const std::string& common_name);
    bool issue(const std::string& ca, const std::string& name, const std::string& common_name,
               const std::string& extensions, const std::vector<std::string>& extra = {});

    TempDir dir_;
    bool ok_ = false;
    std::string error_;
};

}  // namespace kovtest
