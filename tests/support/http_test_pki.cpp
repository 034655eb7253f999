/*
 * Builds a small set of certificate authorities, certificates, a revocation list and PKCS#12 files
 * by running the openssl command in a temporary folder. The constructor drives it all as one chain
 * of steps that stops at the first failure and leaves the command and the log in the error text.
 * The steps share ca.cnf, which gains a section for each CA, so a CA has to be made before it can
 * issue anything.
 */
#include "http_test_pki.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovtest {

// The argument pointers borrow from the caller's strings, which outlive the fork. A program killed
// by a signal gives -1, and one that cannot be executed gives 127.
int run_program(const std::vector<std::string>& arguments, const std::string& output_file) {
    std::vector<char*> argv;
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Appending lets the successive openssl steps share one log instead of each erasing the
        // last.
        int out = open(output_file.empty() ? "/dev/null" : output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execvp(argv[0], argv.data());
        // Reached only when execvp fails; _exit keeps the child from running the parent's exit
        // handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The sections after policy_any are extension sets, picked by name with -extensions. No default CA
// is set, so each "openssl ca" call has to pass -name.
const char kCaConfig[] = R"([ca]
default_ca = none

[policy_any]
commonName = supplied

[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1

[wrong_name]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:elsewhere.test

[client_only]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = clientAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
)";

}  // namespace

bool HttpTestPki::step(const std::vector<std::string>& arguments) {
    // The first error sticks: later steps run nothing and keep its text.
    if (!error_.empty())
        return false;
    if (run_program(arguments, dir_.file("openssl.log")) == 0)
        return true;
    error_ = "failed:";
    for (const auto& a : arguments)
        error_ += " " + a;
    error_ += "\n" + read_file(dir_.file("openssl.log"));
    return false;
}

bool HttpTestPki::make_ca(const std::string& name, const std::string& common_name) {
    write_file(dir_.file(name + ".index"), "");
    // The CAs share the "issued" folder, where openssl names each copy by serial, so separate
    // ranges prevent clashes: root's first two certificates get 1000 and 1001, client_ca's first
    // gets 2000.
    write_file(dir_.file(name + ".serial"), name == "root" ? "1000\n" : name == "client_ca" ? "2000\n" : "3000\n");
    write_file(dir_.file(name + ".crlnumber"), "01\n");
    // The section of this CA: the common part with its own name.
    std::string config = read_file(dir_.file("ca.cnf"));
    // openssl expands $dir and $name itself, so for root the database is root.index in the folder.
    // unique_subject = no matters because root signs several certificates with the subject
    // localhost.
    config += "\n[" + name + "]\n" + "name = " + name + "\n" +
              "dir = " + dir_.path() + "\n"
              "database = $dir/$name.index\nnew_certs_dir = $dir/issued\nserial = $dir/$name.serial\n"
              "crlnumber = $dir/$name.crlnumber\ndefault_md = sha256\ndefault_days = 30\n"
              "default_crl_days = 30\npolicy = policy_any\nunique_subject = no\n"
              "certificate = $dir/" + name + ".pem\nprivate_key = $dir/" + name + ".key\n";
    write_file(dir_.file("ca.cnf"), config);
    return step({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key(name), "-out", cert(name), "-days", "30", "-subj", "/CN=" + common_name,
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
}

// Makes a key and a request first, then has the named CA sign it. The extensions come from the
// ca.cnf section, not from the request.
bool HttpTestPki::issue(const std::string& ca, const std::string& name, const std::string& common_name,
                        const std::string& extensions, const std::vector<std::string>& extra) {
    std::string request = dir_.file(name + ".csr");
    if (!step({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               key(name), "-out", request, "-subj", "/CN=" + common_name}))
        return false;
    std::vector<std::string> arguments = {"openssl", "ca", "-batch", "-notext", "-config", dir_.file("ca.cnf"),
                                          "-name", ca, "-extfile", dir_.file("ca.cnf"), "-extensions", extensions,
                                          "-in", request, "-out", cert(name)};
    // Extra options adjust a single certificate, as the explicit 2020 dates do for "expired" in
    // place of the 30 default days.
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return step(arguments);
}

HttpTestPki::HttpTestPki() {
    write_file(dir_.file("ca.cnf"), kCaConfig);
    run_program({"mkdir", "-p", dir_.file("issued")});
    // Order matters here: "revoked" must be issued before it is revoked, and revoked before the
    // CRL is generated, since the CRL is built from root's index.
    bool made = make_ca("root", "Kov Test Root CA") && make_ca("stranger_ca", "Kov Stranger CA") &&
                make_ca("client_ca", "Kov Client CA") && issue("root", "valid", "localhost", "server") &&
                issue("root", "wrong_name", "elsewhere.test", "wrong_name") &&
                issue("root", "expired", "localhost", "server",
                      {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"}) &&
                issue("root", "revoked", "localhost", "server") &&
                issue("root", "wrong_usage", "localhost", "client_only") &&
                issue("stranger_ca", "unknown_issuer", "localhost", "server") &&
                issue("client_ca", "client", "Kov Test Client", "client_only") &&
                step({"openssl", "ca", "-batch", "-config", dir_.file("ca.cnf"), "-name", "root", "-revoke",
                      cert("revoked")}) &&
                step({"openssl", "ca", "-batch", "-config", dir_.file("ca.cnf"), "-name", "root", "-gencrl", "-out",
                      dir_.file("root.crl.pem")}) &&
                step({"openssl", "pkcs12", "-export", "-in", cert("client"), "-inkey", key("client"), "-certfile",
                      cert("client_ca"), "-out", dir_.file("client.p12"), "-passout", "pass:p12-pass"}) &&
                step({"openssl", "pkcs12", "-export", "-legacy", "-in", cert("client"), "-inkey", key("client"),
                      "-out", dir_.file("client_legacy.p12"), "-passout", "pass:p12-pass"});
    ok_ = made;
}

}  // namespace kovtest
