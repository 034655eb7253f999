/*
 * Builds throwaway certificate sets with the openssl command line and runs openssl s_server as a
 * TLS peer. A set is either copied from a prepared cache folder or generated in a temporary one,
 * and the private config path ca_config_ ties its steps together: add_ca describes a CA there, and
 * issue, revoke and gencrl then run openssl ca against that description. The CA's state lives in
 * files beside the certificates, so order counts: a CA's certificate must exist before it signs,
 * and a CRL shows only revocations made before it. The server part starts the process, then learns
 * its port from the log.
 */
#include "tls_peer.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <tuple>

namespace kovtest {

namespace {

const char* const kClientP12Password = "p12-test-pass";

// For the shell that runs these commands; the text itself must contain no single quote, since that
// would end the quoting.
std::string quote(const std::string& text) { return "'" + text + "'"; }

// Callers discard openssl's own messages with 2>/dev/null, so the command in the exception is what
// a failed test has to go on.
void must(const std::string& command) {
    if (run_command(command) != 0)
        throw std::runtime_error("command failed: " + command);
}

// The sets made once for the whole ctest run (KOV_TEST_PKI_CACHE, written by
// the PKI fixture): the set is copied into the program's own folder, so that
// what a test issues or revokes stays its own. False when there is none.
bool copy_from_cache(const std::string& set, const std::string& dir) {
    const char* cache = std::getenv("KOV_TEST_PKI_CACHE");
    if (!cache || !*cache)
        return false;
    // For example, a cache of /tmp/pki and the set "tls" give /tmp/pki/tls.
    const std::string from = std::string(cache) + "/" + set;
    std::error_code ec;
    // write_cache creates the marker last, so a set whose generation broke off counts as absent
    // and the caller generates its own. Once the marker is seen, a failing copy throws instead of
    // falling back.
    if (!std::filesystem::exists(from + "/complete", ec))
        return false;
    std::filesystem::copy(from, dir,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                          ec);
    if (ec)
        throw std::runtime_error("copying the test PKI from " + from + " failed: " + ec.message());
    std::filesystem::remove(dir + "/complete", ec);
    // The CA configuration names the CAs' files by path.
    std::string config = read_file(dir + "/ca.cnf");
    // The search resumes behind the inserted path, so a dir that itself contains the cache path is
    // not replaced again and the loop ends. Without the rewrite, openssl ca would update the index
    // and serial files in the shared cache.
    for (size_t at = config.find(from); at != std::string::npos; at = config.find(from, at + dir.size()))
        config.replace(at, from.size(), dir);
    write_file(dir + "/ca.cnf", config);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- PKI

const TestPki& TestPki::get() {
    // Declared before pki so that the folder exists when the set is made. If making the set
    // throws, pki stays uninitialized and the next call tries again in this same folder.
    static TempDir folder;  // kept for the whole program, removed at its end
    static TestPki pki = [] {
        TestPki p;
        p.dir = folder.path();
        // A copied set never passes through add_ca, which otherwise sets ca_config_; without the
        // path, later calls to issue, revoke or gencrl would have no CA to use.
        if (copy_from_cache("tls", p.dir))
            p.ca_config_ = p.dir + "/ca.cnf";
        else
            p.generate();
        p.name_files();
        return p;
    }();
    return pki;
}

const TestPki& TestPki::http_set() {
    static TempDir folder;
    static TestPki pki = [] {
        TestPki p;
        p.dir = folder.path();
        // Must be set before generating, because issue asks ca_section for the section name, and
        // that depends on http_.
        p.http_ = true;
        if (copy_from_cache("http", p.dir))
            p.ca_config_ = p.dir + "/ca.cnf";
        else
            p.generate_http_set();
        // name_files is not called for this set, so members such as root and leaf stay empty and
        // its files are reached through cert(), key() and file().
        return p;
    }();
    return pki;
}

void TestPki::write_cache(const std::string& dir) {
    std::error_code ec;
    // Errors are ignored here, also when there is no old folder; create_directories below throws
    // if the new one cannot be made.
    std::filesystem::remove_all(dir, ec);
    for (bool http : {false, true}) {
        TestPki p;
        p.dir = dir + (http ? "/http" : "/tls");
        p.http_ = http;
        std::filesystem::create_directories(p.dir);
        if (http)
            p.generate_http_set();
        else
            p.generate();
        // Written only after generation returned without throwing, because copy_from_cache takes
        // this file as proof of a full set.
        write_file(p.dir + "/complete", "");
    }
}

void TestPki::add_ca(const std::string& section, const std::string& cert_name, const std::string& serial) {
    // The first CA creates the config with the policy section that all CA sections share; later
    // calls append to it.
    if (ca_config_.empty()) {
        ca_config_ = dir + "/ca.cnf";
        write_file(ca_config_, "[ policy_any ]\ncommonName = supplied\n");
    }
    const std::string d = dir + "/" + section;
    // openssl ca keeps its records in these files and expects them to exist: an empty index means
    // nothing issued yet, and serial and crlnumber hold the next numbers to use, in hexadecimal.
    must("mkdir -p " + quote(d + "/newcerts"));
    write_file(d + "/index.txt", "");
    write_file(d + "/serial", serial + "\n");
    write_file(d + "/crlnumber", "01\n");
    // Only paths are written, so the certificate and key may be made later. unique_subject = no
    // lets one CA issue several certificates for the same subject: in the HTTP set, "valid",
    // "expired", "revoked" and "wrong_usage" are all /CN=localhost. With copy_extensions = none,
    // extensions come from issue's own file and not from the request.
    write_file(ca_config_, read_file(ca_config_) + "[ " + section + " ]\n" + "database = " + d + "/index.txt\n" +
                               "new_certs_dir = " + d + "/newcerts\n" + "serial = " + d + "/serial\n" +
                               "crlnumber = " + d + "/crlnumber\n" + "certificate = " + cert(cert_name) + "\n" +
                               "private_key = " + key(cert_name) + "\n" +
                               "default_md = sha256\ndefault_days = 30\ndefault_crl_days = 30\n"
                               "policy = policy_any\nunique_subject = no\ncopy_extensions = none\n");
}

// In the HTTP set the sections carry the CA names themselves. In the TLS set "root" gives root_ca,
// and every other name, "int" included, gives int_ca.
std::string TestPki::ca_section(const std::string& issuer) const {
    if (http_)
        return issuer;
    return issuer == "root" ? "root_ca" : "int_ca";
}

// Makes a key, writes the extensions to a file, then either self-signs or has a CA sign a request.
// Signing adds to the CA's index and serial files on disk, which is why the method can be const
// and why revoke later finds the certificate. Reusing a name overwrites its earlier files.
std::string TestPki::issue(const std::string& name, const std::string& key_spec, const std::string& issuer,
                           const std::string& extensions, const std::string& extra_ca_args,
                           const std::string& common_name) const {
    const std::string base = dir + "/" + name;
    const std::string key = base + ".key";
    const std::string cert = base + ".pem";
    const std::string subject = quote("/CN=" + (common_name.empty() ? name : common_name));
    std::string keygen;
    if (key_spec.rfind("ec:", 0) == 0) {
        keygen = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + key_spec.substr(3);
    } else {
        // Anything without the "ec:" prefix is read as RSA, dropping the four characters "rsa:".
        // "rsa:2048:3" leaves "2048:3"; the colon at 4 splits it into exponent 3 and bits 2048.
        // Without a second colon openssl picks its default exponent.
        std::string bits = key_spec.substr(4);
        std::string exponent;
        size_t colon = bits.find(':');
        if (colon != std::string::npos) {
            exponent = " -pkeyopt rsa_keygen_pubexp:" + bits.substr(colon + 1);
            bits.resize(colon);
        }
        keygen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + bits + exponent;
    }
    must(keygen + " -out " + quote(key) + " 2>/dev/null");
    // One file serves both paths: as the whole config of openssl req -x509, which wants a
    // distinguished_name section even with -subj, and as the -extfile of openssl ca.
    write_file(base + ".ext", "[ req ]\ndistinguished_name = dn\n[ dn ]\n[ ext ]\n" + extensions + "\n");
    if (issuer == "self") {
        // No CA section is involved, so this works before any openssl ca call; extra_ca_args go to
        // openssl req here.
        must("openssl req -x509 -new -key " + quote(key) + " -subj " + subject + " -days 30 -config " +
             quote(base + ".ext") + " -extensions ext " + extra_ca_args + " -out " + quote(cert) + " 2>/dev/null");
        return cert;
    }
    must("openssl req -new -key " + quote(key) + " -subj " + subject + " -out " + quote(base + ".csr") +
         " 2>/dev/null");
    // -batch stops openssl from asking for confirmation, and -notext keeps the readable dump out,
    // leaving plain PEM. Validity is the config's 30 days unless extra_ca_args give dates.
    must("openssl ca -batch -notext -config " + quote(ca_config_) + " -name " + ca_section(issuer) + " -extfile " +
         quote(base + ".ext") + " -extensions ext " + extra_ca_args + " -in " + quote(base + ".csr") + " -out " +
         quote(cert) + " 2>/dev/null");
    return cert;
}

void TestPki::revoke(const std::string& ca, const std::string& name) const {
    must("openssl ca -batch -config " + quote(ca_config_) + " -name " + ca_section(ca) + " -revoke " +
         quote(cert(name)) + " 2>/dev/null");
}

void TestPki::gencrl(const std::string& ca, const std::string& out) const {
    must("openssl ca -batch -config " + quote(ca_config_) + " -name " + ca_section(ca) + " -gencrl -out " +
         quote(out) + " 2>/dev/null");
}

// An empty chain leaves out -certfile, so the bundle then holds just the certificate and its key.
void TestPki::pkcs12(const std::string& out, const std::string& name, const std::string& chain,
                     const std::string& password, bool legacy) const {
    must(std::string("openssl pkcs12 -export") + (legacy ? " -legacy" : "") + " -inkey " + quote(key(name)) +
         " -in " + quote(cert(name)) + (chain.empty() ? "" : " -certfile " + quote(chain)) + " -passout pass:" +
         password + " -out " + quote(out) + " 2>/dev/null");
}

void TestPki::generate_http_set() {
    const std::string ca_ext = "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n";
    const std::string names = "subjectAltName = DNS:localhost,IP:127.0.0.1,IP:::1\n";
    const std::string server = "basicConstraints = critical,CA:FALSE\n"
                               "keyUsage = critical,digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage = serverAuth\n";
    const std::string client_only = "basicConstraints = critical,CA:FALSE\n"
                                    "keyUsage = critical,digitalSignature,keyEncipherment\n"
                                    "extendedKeyUsage = clientAuth\n";
    const struct {
        const char* name;
        const char* common_name;
        const char* serial;
    } cas[] = {{"root", "Kov Test Root CA", "1000"},
               {"stranger_ca", "Kov Stranger CA", "3000"},
               {"client_ca", "Kov Client CA", "2000"}};
    // Each CA signs itself, so the three are separate roots and none vouches for another's
    // certificates.
    for (const auto& ca : cas) {
        issue(ca.name, "ec:P-256", "self", ca_ext, "", ca.common_name);
        add_ca(ca.name, ca.name, ca.serial);
    }
    issue("valid", "ec:P-256", "root", server + names, "", "localhost");
    issue("wrong_name", "ec:P-256", "root", server + "subjectAltName = DNS:elsewhere.test\n", "", "elsewhere.test");
    issue("expired", "ec:P-256", "root", server + names, "-startdate 20200101000000Z -enddate 20200201000000Z",
          "localhost");
    issue("revoked", "ec:P-256", "root", server + names, "", "localhost");
    issue("wrong_usage", "ec:P-256", "root", client_only + names, "", "localhost");
    issue("unknown_issuer", "ec:P-256", "stranger_ca", server + names, "", "localhost");
    issue("client", "ec:P-256", "client_ca", client_only, "", "Kov Test Client");
    must("openssl ca -batch -config " + quote(ca_config_) + " -name root -revoke " + quote(cert("revoked")) +
         " 2>/dev/null");
    // Has to follow the revocation, since the CRL is written from the index as it stands at this
    // moment.
    must("openssl ca -batch -config " + quote(ca_config_) + " -name root -gencrl -out " +
         quote(file("root.crl.pem")) + " 2>/dev/null");
    pkcs12(file("client.p12"), "client", cert("client_ca"), "p12-pass", false);
    // Unlike client.p12, this bundle carries no CA certificate.
    pkcs12(file("client_legacy.p12"), "client", "", "p12-pass", true);
}

void TestPki::generate() {
    // Both CAs can be described before their files exist, as openssl reads the paths only when a
    // CA signs. The root must still be issued before the intermediate, and the intermediate before
    // the leaves.
    add_ca("root_ca", "root", "1000");
    add_ca("int_ca", "intermediate", "2000");

    const std::string ca_ext =
        "basicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n";
    const std::string names = "subjectAltName = DNS:localhost,DNS:tls.test,IP:127.0.0.1,IP:::1\n";
    const std::string server_ext =
        "basicConstraints = CA:false\nkeyUsage = digitalSignature,keyEncipherment\nextendedKeyUsage = serverAuth\n";

    issue("root", "ec:P-256", "self", ca_ext);
    issue("intermediate", "ec:P-256", "root", ca_ext);
    write_file(dir + "/bundle.pem", read_file(cert("root")) + read_file(cert("intermediate")));

    issue("leaf", "ec:P-256", "int", server_ext + names);
    issue("expired", "ec:P-256", "int", server_ext + names, "-startdate 20200101000000Z -enddate 20200201000000Z");
    issue("wrong_name", "ec:P-256", "int", server_ext + "subjectAltName = DNS:other.test\n");
    issue("self_signed", "ec:P-256", "self", server_ext + names);
    // The 200 padding names are 23 to 25 characters long, 4890 bytes together, and each takes two
    // more in DER. That makes 5290 bytes, so this list alone exceeds 4096.
    std::string many = "subjectAltName = DNS:localhost,DNS:tls.test,IP:127.0.0.1,IP:::1";
    for (int i = 0; i < 200; ++i)
        many += ",DNS:padding-name-" + std::to_string(i) + ".tls.test";
    issue("big_leaf", "ec:P-256", "int",
          "basicConstraints = CA:false\nkeyUsage = digitalSignature\n"
          "extendedKeyUsage = serverAuth,clientAuth\n" +
              many + "\n");
    issue("rsa_leaf", "rsa:2048", "int", server_ext + names);
    issue("client", "ec:P-256", "int",
          "basicConstraints = CA:false\nkeyUsage = digitalSignature\nextendedKeyUsage = clientAuth\n");

    pkcs12(file("client.p12"), "client", cert("intermediate"), kClientP12Password, false);
    pkcs12(file("client_legacy.p12"), "client", cert("intermediate"), kClientP12Password, true);
    pkcs12(file("big.p12"), "big_leaf", cert("intermediate"), kClientP12Password, false);
}

void TestPki::name_files() {
    root = cert("root");
    intermediate = cert("intermediate");
    bundle = file("bundle.pem");
    // The first entry fixes the tuple type for the braced ones after it. The pointers lead to this
    // object's own members, so each pass fills one certificate and key pair from a single name.
    for (auto [pem, key_file, name] : {std::tuple{&leaf, &leaf_key, "leaf"},
                                       {&expired, &expired_key, "expired"},
                                       {&wrong_name, &wrong_name_key, "wrong_name"},
                                       {&self_signed, &self_signed_key, "self_signed"},
                                       {&big_leaf, &big_leaf_key, "big_leaf"},
                                       {&rsa_leaf, &rsa_leaf_key, "rsa_leaf"},
                                       {&client, &client_key, "client"}}) {
        *pem = cert(name);
        *key_file = key(name);
    }
    client_p12_password = kClientP12Password;
    client_p12 = file("client.p12");
    client_p12_legacy = file("client_legacy.p12");
    big_p12 = file("big.p12");
}

// ---------------------------------------------------------------- s_server

TlsServer::TlsServer(const Options& options) {
    // Port 0 lets the system pick a free port, so servers running side by side cannot collide.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", options.cert,
                                     "-key", options.key};
    if (!options.chain.empty()) {
        argv.push_back("-cert_chain");
        argv.push_back(options.chain);
    }
    if (!options.version.empty())
        argv.push_back(options.version);
    if (options.reverse)
        argv.push_back("-rev");
    // Added last, behind the arguments built from the other options.
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    const std::string log = dir_.file("s_server.log");
    ChildProcess::Output output = ChildProcess::Output::file(log);
    if (!child_.start(argv, {output, output, ""}))
        return;
    wait_until([&] {
        std::string text = read_file(log);
        size_t at = text.find("ACCEPT 127.0.0.1:");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            port_ = static_cast<uint16_t>(atoi(text.c_str() + at + 17));
            return true;
        }
        return !child_.running();
    });
}

std::string TlsServer::output() const { return read_file(dir_.file("s_server.log")); }

}  // namespace kovtest
