/*
 * Builds the TLS side of the tests from real command-line programs: openssl issues a small
 * certificate hierarchy and serves TLS, and tinyproxy relays connections. The certificates are
 * made once per process, on first use, and then shared. Each server or proxy is a child process
 * logging into its own folder; its constructor waits until the child is listening, for at most
 * three seconds per start, and its destructor stops it.
 */
#include "tls_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kovtest {

namespace {

// Nothing inside the text is escaped, so it must not contain a single quote.
std::string quote(const std::string& text) { return "'" + text + "'"; }

void must(const std::string& command) {
    if (run_command(command) != 0)
        throw std::runtime_error("command failed: " + command);
}

// Starts argv with standard output and error going to log; the child's pid.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    // The cast is for execvp's signature, which takes char* but leaves the strings unchanged.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            // Both descriptors share one file offset, so output and errors follow each other in
            // the log instead of overwriting.
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) {
            dup2(null, 0);
            close(null);
        }
        execvp(args[0], args.data());
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // process; 127 is the shell's code for a command not found.
        _exit(127);
    }
    return pid;
}

// Asks with SIGTERM, polls for about a second (200 times 5 ms), then forces the end with SIGKILL.
// The child is reaped either way and pid becomes -1, so a second call does nothing and a reused
// process number is not signalled.
void stop(pid_t& pid) {
    // A failed fork leaves -1 here, and kill with -1 would signal every process this user may
    // signal.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
}

// A true result has also reaped the child, so the caller must set its pid to -1 before stop can
// see it.
bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

// Binding port 0 makes the kernel pick a free port, which getsockname reads back; 0 means failure.
// Closing the socket gives up the reservation, so another process may take the port before the
// caller uses it.
uint16_t free_loopback_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

// The caller owns the returned descriptor and must close it; -1 means nothing accepted the
// connection.
int connect_loopback(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// ---------------------------------------------------------------- PKI

const TestPki& TestPki::get() {
    static TempDir* folder = new TempDir();  // kept for the whole program
    // If generate throws, the static stays uninitialised and the next call generates again in the
    // same folder.
    static TestPki pki = [] {
        TestPki p;
        p.dir = folder->path();
        p.generate();
        return p;
    }();
    return pki;
}

// Creates the key, extension file and certificate for name and returns the certificate's path. The
// issuer is "self", "root", or anything else for the intermediate; its certificate and key must
// already be on disk. key_spec is "ec:<curve>" or "rsa:<bits>", the latter with an optional
// ":<exponent>".
std::string TestPki::issue(const std::string& name, const std::string& key_spec, const std::string& issuer,
                           const std::string& extensions, const std::string& extra_ca_args) const {
    const std::string base = dir + "/" + name;
    const std::string key = base + ".key";
    const std::string cert = base + ".pem";
    std::string keygen;
    if (key_spec.rfind("ec:", 0) == 0) {
        keygen = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + key_spec.substr(3);
    } else {
        // "rsa:2048:3" leaves "2048:3", which splits into 2048 bits and exponent 3; without the
        // second colon openssl's default exponent applies.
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
    // The file serves two commands: req reads it as its whole configuration and needs the req and
    // dn sections, while ca takes only the ext section.
    write_file(base + ".ext", "[ req ]\ndistinguished_name = dn\n[ dn ]\n[ ext ]\n" + extensions + "\n");
    if (issuer == "self") {
        must("openssl req -x509 -new -key " + quote(key) + " -subj '/CN=" + name + "' -days 30 -config " +
             quote(base + ".ext") + " -extensions ext " + extra_ca_args + " -out " + quote(cert) + " 2>/dev/null");
        return cert;
    }
    // The request carries just key and subject; the extensions are added at signing, from the
    // extension file.
    must("openssl req -new -key " + quote(key) + " -subj '/CN=" + name + "' -out " + quote(base + ".csr") +
         " 2>/dev/null");
    must("openssl ca -batch -notext -config " + quote(ca_config_) + " -name " +
         (issuer == "root" ? "root_ca" : "int_ca") + " -extfile " + quote(base + ".ext") + " -extensions ext " +
         extra_ca_args + " -in " + quote(base + ".csr") + " -out " + quote(cert) + " 2>/dev/null");
    return cert;
}

// The order matters: the CA folders and configuration come first, then root, intermediate and
// leaves, since each signing reads its issuer's files. A failed command throws and ends the
// sequence.
void TestPki::generate() {
    ca_config_ = dir + "/ca.cnf";
    for (const char* ca : {"root_ca", "int_ca"}) {
        std::string d = dir + "/" + ca;
        must("mkdir -p " + quote(d + "/newcerts"));
        // openssl ca expects its index file to exist, even when empty, and a hexadecimal serial
        // number to start from.
        write_file(d + "/index.txt", "");
        write_file(d + "/serial", std::string(ca) == "root_ca" ? "1000\n" : "2000\n");
    }
    std::string config = "[ policy_any ]\ncommonName = supplied\n";
    for (const char* ca : {"root_ca", "int_ca"}) {
        std::string d = dir + "/" + ca;
        config += std::string("[ ") + ca + " ]\n" + "database = " + d + "/index.txt\n" + "new_certs_dir = " + d +
                  "/newcerts\n" + "serial = " + d + "/serial\n" + "certificate = " + dir + "/" +
                  (std::string(ca) == "root_ca" ? "root" : "intermediate") + ".pem\n" + "private_key = " + dir +
                  "/" + (std::string(ca) == "root_ca" ? "root" : "intermediate") + ".key\n" +
                  "default_md = sha256\ndefault_days = 30\npolicy = policy_any\nunique_subject = no\n"
                  "copy_extensions = none\n";
    }
    write_file(ca_config_, config);

    const std::string ca_ext =
        "basicConstraints = critical,CA:true\nkeyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n";
    const std::string names = "subjectAltName = DNS:localhost,DNS:tls.test,IP:127.0.0.1,IP:::1\n";
    const std::string server_ext =
        "basicConstraints = CA:false\nkeyUsage = digitalSignature,keyEncipherment\nextendedKeyUsage = serverAuth\n";

    root = issue("root", "ec:P-256", "self", ca_ext);
    intermediate = issue("intermediate", "ec:P-256", "root", ca_ext);
    bundle = dir + "/bundle.pem";
    write_file(bundle, read_file(root) + read_file(intermediate));

    leaf = issue("leaf", "ec:P-256", "int", server_ext + names);
    // Names, issuer and extensions equal those of leaf, so the validity period that has ended is
    // the only reason to reject it.
    expired = issue("expired", "ec:P-256", "int", server_ext + names,
                    "-startdate 20200101000000Z -enddate 20200201000000Z");
    wrong_name = issue("wrong_name", "ec:P-256", "int", server_ext + "subjectAltName = DNS:other.test\n");
    self_signed = issue("self_signed", "ec:P-256", "self", server_ext + names);
    std::string many = "subjectAltName = DNS:localhost,DNS:tls.test,IP:127.0.0.1,IP:::1";
    // The 200 names of 23 to 25 characters add roughly 5 kB, so this certificate is far larger
    // than leaf.
    for (int i = 0; i < 200; ++i)
        many += ",DNS:padding-name-" + std::to_string(i) + ".tls.test";
    big_leaf = issue("big_leaf", "ec:P-256", "int",
                     "basicConstraints = CA:false\nkeyUsage = digitalSignature\n"
                     "extendedKeyUsage = serverAuth,clientAuth\n" +
                         many + "\n");
    rsa_leaf = issue("rsa_leaf", "rsa:2048", "int", server_ext + names);
    client = issue("client", "ec:P-256", "int",
                   "basicConstraints = CA:false\nkeyUsage = digitalSignature\nextendedKeyUsage = clientAuth\n");
    leaf_key = dir + "/leaf.key";
    expired_key = dir + "/expired.key";
    wrong_name_key = dir + "/wrong_name.key";
    self_signed_key = dir + "/self_signed.key";
    big_leaf_key = dir + "/big_leaf.key";
    rsa_leaf_key = dir + "/rsa_leaf.key";
    client_key = dir + "/client.key";

    client_p12_password = "p12-test-pass";
    client_p12 = dir + "/client.p12";
    client_p12_legacy = dir + "/client_legacy.p12";
    // -certfile packs the intermediate too, so a client loading the file has the chain up to the
    // root at hand.
    const std::string export_args = " -inkey " + quote(client_key) + " -in " + quote(client) + " -certfile " +
                                    quote(intermediate) + " -passout pass:" + client_p12_password;
    must("openssl pkcs12 -export" + export_args + " -out " + quote(client_p12) + " 2>/dev/null");
    // Same key and certificates as client_p12, but encrypted with the older PKCS#12 algorithms.
    must("openssl pkcs12 -export -legacy" + export_args + " -out " + quote(client_p12_legacy) + " 2>/dev/null");
    big_p12 = dir + "/big.p12";
    must("openssl pkcs12 -export -inkey " + quote(big_leaf_key) + " -in " + quote(big_leaf) + " -certfile " +
         quote(intermediate) + " -passout pass:" + client_p12_password + " -out " + quote(big_p12) + " 2>/dev/null");
}

// ---------------------------------------------------------------- s_server

TlsServer::TlsServer(const Options& options) {
    // With port 0 the kernel chooses at bind time, so no other process can take the port in
    // between; the number is read from the log below.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", options.cert,
                                     "-key", options.key};
    if (!options.chain.empty()) {
        argv.push_back("-cert_chain");
        argv.push_back(options.chain);
    }
    if (!options.version.empty())
        argv.push_back(options.version);
    // -rev makes s_server send each received line back reversed: "abc" returns as "cba".
    if (options.reverse)
        argv.push_back("-rev");
    argv.insert(argv.end(), options.extra.begin(), options.extra.end());
    const std::string log = dir_.file("s_server.log");
    pid_ = spawn(argv, log);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = read_file(log);
        size_t at = text.find("ACCEPT 127.0.0.1:");
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            port_ = static_cast<uint16_t>(atoi(text.c_str() + at + 17));
            return;
        }
        if (exited(pid_)) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

TlsServer::~TlsServer() { stop(pid_); }

std::string TlsServer::output() const { return read_file(dir_.file("s_server.log")); }

// ---------------------------------------------------------------- tinyproxy

TinyProxy::TinyProxy(const std::string& user, const std::string& password) {
    // A new port is drawn for each of up to three attempts, as tinyproxy may find the last one
    // taken. port_ stays 0 until a connection succeeds.
    for (int attempt = 0; attempt < 3 && port_ == 0; ++attempt) {
        uint16_t port = free_loopback_port();
        std::string config = "Port " + std::to_string(port) +
                             "\nListen 127.0.0.1\nTimeout 10\nMaxClients 10\nAllow 127.0.0.1\n"
                             "LogLevel Info\nLogFile \"" +
                             dir_.file("tinyproxy.log") + "\"\n";
        if (!user.empty())
            config += "BasicAuth " + user + " " + password + "\n";
        write_file(dir_.file("tinyproxy.conf"), config);
        // -d keeps tinyproxy in the foreground, so pid_ is the proxy itself and signals and
        // waitpid reach it.
        pid_ = spawn({"tinyproxy", "-d", "-c", dir_.file("tinyproxy.conf")}, dir_.file("stdout.log"));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            int s = connect_loopback(port);
            if (s >= 0) {
                close(s);
                port_ = port;
                break;
            }
            if (exited(pid_)) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // A child that runs but never accepted must end before the next attempt overwrites pid_.
        // If it already exited, pid_ is -1 and stop returns at once.
        if (port_ == 0)
            stop(pid_);
    }
}

TinyProxy::~TinyProxy() { stop(pid_); }

}  // namespace kovtest
