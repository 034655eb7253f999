// CKovSSL in socket mode against openssl s_server (TLS 1.2 and 1.3), through
// tinyproxy, and against a slow TLS reader of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>

#include <gtest/gtest.h>

#include "CKovSSL.h"
#include "hex.h"
#include "kov_connect_cancel.h"
#include "kov_fips_state.h"
#include "certs/kov_ssl_md5_verify_callback.h"
#include "log_capture.h"
#include "loopback_server.h"
#include "tls_peer.h"

using kovtest::TestPki;
using kovtest::TlsServer;

namespace {

// The start values of 99 differ from every outcome the tests expect, so a result that was not
// written shows up. The unique_ptr lets the struct be returned while the CKovSSL object stays at
// its address.
struct Connection {
    std::unique_ptr<CKovSSL> ssl;
    int ret = 99;
    int result = 99;
};

// ret tells whether there is a connection, result what the certificate check said; the two are
// kept apart because a failed check can leave a working connection. An empty trust string skips
// set_trusted_ca. EXPECT is used because ASSERT needs a function returning void.
Connection connect_ssl(uint16_t port, const std::string& trust, const char* host, const char* sni, int verify,
                       const ProxyParams* proxy = nullptr) {
    Connection c;
    c.ssl = std::make_unique<CKovSSL>(5, 5, 0);
    if (!trust.empty()) {
        EXPECT_EQ(c.ssl->set_trusted_ca(trust.c_str()), 1);
    }
    c.ret = c.ssl->do_connect(host, sni, port, proxy, &c.result, verify);
    return c;
}

// A verified connection to localhost at port through the HTTP proxy on
// loopback at proxyPort.
Connection connect_ssl_through_proxy(uint16_t port, uint16_t proxyPort) {
    // The braces zero the fields not set here, so no proxy credentials are given.
    ProxyParams params{};
    strcpy(params.host, "127.0.0.1");
    params.port = proxyPort;
    return connect_ssl(port, TestPki::get().bundle, "127.0.0.1", "localhost", 1, &params);
}

// Sends a line and returns the answer (s_server -rev answers it reversed).
std::string round_trip(CKovSSL& ssl, const std::string& line) {
    // do_send reports success as 0, not as a count of bytes.
    if (ssl.do_send(line.data(), static_cast<uint32_t>(line.size())) != 0)
        return "<send failed>";
    std::string answer;
    char buffer[512];
    // An answer may come in pieces, so it is collected up to the newline. The two seconds apply to
    // each receive, not to the whole answer. A timeout or error is appended to the partial text,
    // for example "ol<recv 0>", so the failed comparison shows how far it got.
    while (answer.find('\n') == std::string::npos) {
        timeval wait{2, 0};
        int n = ssl.do_recv(buffer, sizeof buffer, &wait);
        if (n <= 0)
            return answer + "<recv " + std::to_string(n) + ">";
        answer.append(buffer, static_cast<size_t>(n));
    }
    return answer;
}

std::string pin_for(const std::string& cert_path) {
    // MD5 fingerprint from the openssl command, then the pin transform.
    std::string out = kovtest::command_output("openssl x509 -noout -fingerprint -md5 -in '" + cert_path + "'");
    std::string hex;
    // Keeps the part after the equals sign and drops the colons and the line end, leaving 32 hex
    // digits for 16 bytes.
    for (char ch : out.substr(out.find('=') + 1))
        if (isxdigit(static_cast<unsigned char>(ch)))
            hex += ch;
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    // Works in place, so the order counts: each byte is XORed with its still unchanged successor,
    // except the last, which wraps round to the already changed first. With 01 02 at the start and
    // F0 at the end, the first byte becomes 03 and the last F0 ^ 03 = F3.
    for (int i = 0; i < 16; ++i)
        bytes[i] ^= bytes[(i + 1) % 16];
    return kovtest::hex(bytes, sizeof bytes);
}

// The parameter is the s_server option that fixes the protocol version, so each TEST_P of this
// class runs once per version.
class SocketModeTest : public ::testing::TestWithParam<const char*> {
protected:
    const TestPki& pki = TestPki::get();
    TlsServer server_for(const std::string& cert, const std::string& key, std::vector<std::string> extra = {}) {
        // The options are filled by position: certificate, key, chain, version, further arguments.
        // Reordering the fields of TlsServer::Options would silently mix up the strings.
        return TlsServer({cert, key, pki.intermediate, GetParam(), extra});
    }
};

// The expected result is 0 for a certificate that passed, -1 for one that failed, and 1 where
// verify is 0 and no check was asked for.
struct VerifyCase {
    const char* name;
    std::string TestPki::*cert;
    std::string TestPki::*key;
    std::string TestPki::*trust;  // null: no trust file
    const char* host;
    const char* sni;
    int verify;
    int expected_result;
};

const VerifyCase kVerifyCases[] = {
    {"valid chain, name from the server name", &TestPki::leaf, &TestPki::leaf_key, &TestPki::bundle, "127.0.0.1",
     "localhost", 1, 0},
    {"valid chain, address checked without a server name", &TestPki::leaf, &TestPki::leaf_key, &TestPki::bundle,
     "127.0.0.1", nullptr, 1, 0},
    {"valid chain, other name of the certificate", &TestPki::leaf, &TestPki::leaf_key, &TestPki::bundle, "127.0.0.1",
     "tls.test", 1, 0},
    {"server name the certificate does not carry", &TestPki::leaf, &TestPki::leaf_key, &TestPki::bundle, "127.0.0.1",
     "elsewhere.test", 1, -1},
    {"wrong name", &TestPki::wrong_name, &TestPki::wrong_name_key, &TestPki::bundle, "127.0.0.1", "localhost", 1, -1},
    {"unknown issuer", &TestPki::leaf, &TestPki::leaf_key, &TestPki::self_signed, "127.0.0.1", "localhost", 1, -1},
    {"issuer missing from the trust file", &TestPki::leaf, &TestPki::leaf_key, &TestPki::root, "127.0.0.1",
     "localhost", 1, -1},
    {"self-signed", &TestPki::self_signed, &TestPki::self_signed_key, &TestPki::bundle, "127.0.0.1", "localhost", 1,
     -1},
    {"expired", &TestPki::expired, &TestPki::expired_key, &TestPki::bundle, "127.0.0.1", "localhost", 1, -1},
    {"no trust file", &TestPki::leaf, &TestPki::leaf_key, nullptr, "127.0.0.1", "localhost", 1, -1},
    {"not verified when not asked", &TestPki::wrong_name, &TestPki::wrong_name_key, &TestPki::bundle, "127.0.0.1",
     "localhost", 0, 1},
};

TEST_P(SocketModeTest, VerificationResults) {
    for (const auto& c : kVerifyCases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, since the certificate is fixed when s_server starts.
        TlsServer server = server_for(pki.*c.cert, pki.*c.key);
        ASSERT_TRUE(server.running());
        Connection conn = connect_ssl(server.port(), c.trust ? pki.*c.trust : "", c.host, c.sni, c.verify);
        // ret is 0 even in the cases that expect -1 as the result: a failed check is reported, but
        // does not end the connection. Code that looks at ret alone would miss it.
        EXPECT_EQ(conn.ret, 0);
        EXPECT_EQ(conn.result, c.expected_result);
        EXPECT_EQ(conn.ssl->m_tcpPending, 0);
        // A connection that was not verified still carries data.
        EXPECT_EQ(round_trip(*conn.ssl, "hello\n"), "olleh\n");
    }
}

TEST_P(SocketModeTest, ReceiveWaitsOnlyForItsTimeout) {
    TlsServer server = server_for(pki.leaf, pki.leaf_key);
    ASSERT_TRUE(server.running());
    Connection conn = connect_ssl(server.port(), pki.bundle, "localhost", "localhost", 1);
    ASSERT_EQ(conn.result, 0);
    char buffer[64];
    // With 200 ms and nothing to read, do_recv returns 0, which sets a timeout apart from the -1
    // of a failure.
    timeval wait{0, 200000};
    EXPECT_EQ(conn.ssl->do_recv(buffer, sizeof buffer, &wait), 0);  // tickets are no data
    // The answer has 3003 bytes and round_trip reads at most 512 at a time, so it takes at least
    // six receives. s_server leaves the newline at the end when it reverses the line.
    EXPECT_EQ(round_trip(*conn.ssl, std::string(3000, 'x') + "ab\n"), "ba" + std::string(3000, 'x') + "\n");
    conn.ssl->do_disconnect();
    EXPECT_EQ(conn.ssl->m_socket, -1);
    // After the disconnect a send has to fail by return value instead of using the old descriptor.
    EXPECT_EQ(conn.ssl->do_send("x", 1), -1);
}

// True while the thread waits in poll (the syscall it is blocked in).
bool waiting_in_poll(pid_t tid) {
    // The kernel puts the number of the blocking system call first in this file, or the word
    // "running" if the thread is not blocked. The word fails to parse and sets number to 0; a file
    // that cannot be opened leaves it at -1. Neither matches poll or ppoll.
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    file >> number;
    return number == SYS_poll || number == SYS_ppoll;
}

// Asks for the connect's cancellation for its lifetime.
struct CancelRequest {
    // The request names no connection, so it must be withdrawn when the scope ends, or it could
    // reach connections made later in the same process.
    CancelRequest() { kov_connect_cancel(); }
    ~CancelRequest() { kov_connect_cancel_clear(); }
    CancelRequest(const CancelRequest&) = delete;
    CancelRequest& operator=(const CancelRequest&) = delete;
};

TEST_P(SocketModeTest, CancelEndsAReadWithoutTimeOut) {
    TlsServer server = server_for(pki.leaf, pki.leaf_key);
    ASSERT_TRUE(server.running());
    Connection conn = connect_ssl(server.port(), pki.bundle, "localhost", "localhost", 1);
    ASSERT_EQ(conn.result, 0);
    // Shows that the connection works before the cancel, so the -1 at the end cannot come from a
    // connection that was broken from the start.
    ASSERT_EQ(round_trip(*conn.ssl, "before\n"), "erofeb\n");
    // Written by the reader thread and read by the test thread, hence atomic; 0 means that the
    // reader has not started yet.
    std::atomic<pid_t> reader_tid{0};
    std::promise<int> read_result;
    std::future<int> read_done = read_result.get_future();
    std::thread reader([&] {
        reader_tid = static_cast<pid_t>(gettid());
        char buffer[64];
        // A null timeout makes do_recv wait without limit. The promise lets the test wait for the
        // result with a time limit, which join alone cannot do.
        read_result.set_value(conn.ssl->do_recv(buffer, sizeof buffer, nullptr));
    });
    // The server sends nothing more: the read waits until something ends it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The cancel must meet a read that is already waiting; sent earlier, it would test the entry
    // to do_recv instead. The deadline keeps a read that does not use poll from hanging the test.
    while ((reader_tid == 0 || !waiting_in_poll(reader_tid)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(waiting_in_poll(reader_tid)) << "the read does not wait in poll";
    {
        CancelRequest cancel;
        if (read_done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the cancel did not end the read";
            shutdown(conn.ssl->m_socket, SHUT_RDWR);  // ends it, so the thread can be joined
        }
        // Joined inside the scope, so the cancel stays requested until the read has returned. A
        // std::thread destroyed while still joinable would terminate the program.
        reader.join();
    }
    EXPECT_EQ(read_done.get(), -1);
}

// A TLS server on one end of a socket pair that reads slowly (small reads,
// a pause now and then) and checks the bytes against the pattern.
class SlowReader {
public:
    // Takes over the descriptor and closes it in the destructor. The handshake runs on the
    // reader's own thread, so the constructor returns at once and the test can act as the client.
    // The thread is started last because Run uses ssl_.
    SlowReader(int fd, const TestPki& pki, size_t expected) : fd_(fd), expected_(expected) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, pki.leaf.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, pki.leaf_key.c_str(), SSL_FILETYPE_PEM) != 1)
            ADD_FAILURE() << "server certificate not loaded";
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        thread_ = std::thread([this] { Run(); });
    }
    ~SlowReader() {
        // The order matters: shutdown wakes a blocked SSL_read, join then waits until the thread
        // has stopped using ssl_, and only after that are the objects freed. SSL_set_fd does not
        // hand over the descriptor, so it is closed separately.
        shutdown(fd_, SHUT_RDWR);  // ends a read still waiting
        thread_.join();
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        close(fd_);
        // OpenSSL keeps its error queue per thread; errors left here could be mistaken for those
        // of a later call on the test's thread.
        ERR_clear_error();
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    // The pattern repeats every 251 bytes, a length that shares no factor with the power-of-two
    // buffers. A lost 1024-byte block shifts the index by 1024 % 251 = 20 and so shows as a
    // mismatch. Values: 0 gives 0, 1 gives 7, 36 gives 252 % 251 = 1.
    static unsigned char pattern(size_t i) { return static_cast<unsigned char>(i * 7 % 251); }
    static std::string pattern_text(size_t length) {
        std::string text(length, '\0');
        for (size_t i = 0; i < length; ++i)
            text[i] = static_cast<char>(pattern(i));
        return text;
    }
    // The bytes read in order that matched the pattern, once the reader has
    // them all or stopped (a minute at most as a safety net: then the
    // socket is shut down to end it).
    size_t matched() {
        // The shutdown makes SSL_read fail, Run then stores its partial count, and get returns it.
        // To be called once per reader, since get uses up the future.
        if (matched_.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
            shutdown(fd_, SHUT_RDWR);
        return matched_.get();
    }

private:
    // Every path reaches set_value, a failed handshake with 0, so matched() is not left waiting
    // for a reader that gave up.
    void Run() {
        size_t matched = 0;
        if (SSL_accept(ssl_) == 1) {
            unsigned char buffer[1024];
            bool intact = true;
            while (intact && matched < expected_) {
                const int n = SSL_read(ssl_, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                // Counting stops at the first wrong byte, so the result is the length of the
                // intact beginning and not the number of bytes received.
                for (int i = 0; intact && i < n; ++i) {
                    intact = buffer[i] == pattern(matched);
                    matched += intact ? 1 : 0;
                }
                // True for the read that reaches or crosses a multiple of 64 KiB. With n = 1024, a
                // count of 66000 leaves 464 and pauses; the next, 67024, leaves 1488 and does not.
                if (matched % (64 * 1024) < static_cast<size_t>(n))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // slow, so the writer waits
            }
        }
        result_.set_value(matched);
    }

    int fd_;
    size_t expected_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::promise<size_t> result_;
    // Initialized from result_, so it must stay declared after it; members are initialized in the
    // order of declaration.
    std::future<size_t> matched_ = result_.get_future();
    std::thread thread_;
};

TEST(SocketMode, LargeWriteToASlowReaderArrivesWhole) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int small = 4096;  // small socket buffers: the writer must wait for the reader
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // 4 MiB, 1024 times the buffer size asked for above, so do_send cannot hand over everything in
    // one go and has to get through many waits.
    constexpr size_t kSize = 4 << 20;
    SlowReader reader(fds[1], TestPki::get(), kSize);
    CKovSSL ssl(5, 5, 0);
    int result = 99;
    ASSERT_EQ(ssl.do_connect(fds[0], &result, 0, nullptr), 0);  // the object owns fds[0] now
    const std::string data = SlowReader::pattern_text(kSize);
    EXPECT_EQ(ssl.do_send(data.data(), static_cast<uint32_t>(data.size())), 0);
    EXPECT_EQ(reader.matched(), kSize);
}

// The test program keeps SIGPIPE's default action (the end of the process):
// a send that raised it would end the test.
TEST(SocketMode, SendToAPeerThatHasGoneFailsWithoutSignal) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Declared outside the block, so the connection outlives the reader and its descriptor is
    // still open when the peer's end is closed.
    CKovSSL ssl(5, 5, 0);
    {
        SlowReader reader(fds[1], TestPki::get(), 3);
        int result = 99;
        ASSERT_EQ(ssl.do_connect(fds[0], &result, 0, nullptr), 0);
        ASSERT_EQ(ssl.do_send(SlowReader::pattern_text(3).data(), 3), 0);
        // Waiting for the count makes sure the three bytes were read before the reader is
        // destroyed; the failure below is then due to the closed peer alone.
        ASSERT_EQ(reader.matched(), 3u);
    }  // the reader's end is closed
    int sent = 0;
    for (int i = 0; i < 3 && sent == 0; ++i)  // the first write may still land in the socket
        sent = ssl.do_send("more", 4);
    EXPECT_LT(sent, 0);
}

// A peer that shuts its end down without reading what waits for it leaves
// the writer's socket hung up but not writable: the wait is tried again
// five times, then the write is made anyway and fails.
TEST(SocketMode, HungUpPeerEndsASendThatWaits) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // After three bytes Run ends, but the descriptor stays open until the destructor. What is sent
    // later therefore stays unread and fills the socket.
    SlowReader reader(fds[1], TestPki::get(), 3);  // reads three bytes, then nothing
    CKovSSL ssl(5, 5, 0);
    int result = 99;
    ASSERT_EQ(ssl.do_connect(fds[0], &result, 0, nullptr), 0);
    ASSERT_EQ(ssl.do_send(SlowReader::pattern_text(3).data(), 3), 0);
    ASSERT_EQ(reader.matched(), 3u);

    kovtest::LogCapture log;
    const std::string data(1 << 20, 'x');
    // The send blocks once the socket is full, so it runs on another thread while this one watches
    // the log and hangs up the peer.
    std::future<int> sent = std::async(std::launch::async, [&] {
        return ssl.do_send(data.data(), static_cast<uint32_t>(data.size()));
    });
    // The socket is full once the write waits for it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // The log text is the signal that the writer has met a full socket. If that message is
    // reworded, the loop runs for its whole minute and the shutdown is no longer tied to a waiting
    // write.
    while (!log.contains("SSL_write fails, retry") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shutdown(fds[1], SHUT_RDWR);
    ASSERT_EQ(sent.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_LT(sent.get(), 0);
    const std::vector<std::string> messages = log.messages();
    // Compares whole messages, line end included, so the count depends on the exact text as well
    // as on the number of retries.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), std::string("no write fd, retry\n")), 5) << log.all();
}

TEST_P(SocketModeTest, Md5PinAcceptsOnlyThePinnedCertificate) {
    TlsServer server = server_for(pki.leaf, pki.leaf_key);
    ASSERT_TRUE(server.running());
    const std::string right = pin_for(pki.leaf);
    const std::string wrong = pin_for(pki.wrong_name);
    // The pins are held by reference to the two strings above. A wrong pin gives -1 for ret as
    // well, unlike a failed chain check, which leaves the connection up. The right pin gives a
    // result of 1, since verify is 0.
    struct {
        const std::string& pin;
        bool trust_after_pin;
        int ret;
        int result;
    } cases[] = {{right, false, 0, 1}, {wrong, false, -1, -1}, {wrong, true, -1, -1}, {right, true, 0, 1}};
    for (const auto& c : cases) {
        CKovSSL ssl(5, 5, 0);
        // Success is 0 here, while set_trusted_ca and set_client_cert_pkcs12 report it as 1.
        ASSERT_EQ(ssl.set_md5_verify(c.pin.c_str(), kov_ssl_md5_verify_callback, nullptr), 0);
        if (c.trust_after_pin)
            ssl.set_trusted_ca(pki.bundle.c_str());  // must not switch the pin off
        int result = 99;
        EXPECT_EQ(ssl.do_connect("127.0.0.1", "localhost", server.port(), nullptr, &result, 0), c.ret);
        EXPECT_EQ(result, c.result);
        if (c.ret == 0) {
            EXPECT_EQ(round_trip(ssl, "pin\n"), "nip\n");
        } else {
            EXPECT_EQ(ssl.m_socket, -1);
        }
    }
}

TEST_P(SocketModeTest, ClientCertificateFromPkcs12) {
    // With a capital V, s_server insists on a client certificate, and it checks it against the CA
    // file. A completed round trip thus shows that the certificate from the PKCS#12 file was sent
    // and accepted.
    TlsServer server = server_for(pki.leaf, pki.leaf_key, {"-Verify", "1", "-CAfile", pki.bundle});
    ASSERT_TRUE(server.running());
    for (const std::string* file : {&pki.client_p12, &pki.client_p12_legacy}) {
        SCOPED_TRACE(*file);
        CKovSSL ssl(5, 5, 0);
        ASSERT_EQ(ssl.set_client_cert_pkcs12(file->c_str(), pki.client_p12_password.c_str()), 1);
        int result = 99;
        ASSERT_EQ(ssl.do_connect("127.0.0.1", "localhost", server.port(), nullptr, &result, 0), 0);
        EXPECT_EQ(round_trip(ssl, "cert\n"), "trec\n");
    }
    CKovSSL wrong_pass(5, 5, 0);
    EXPECT_EQ(wrong_pass.set_client_cert_pkcs12(pki.client_p12.c_str(), "not the password"), 0);
    // Without a certificate the server refuses the client.
    CKovSSL none(5, 5, 0);
    int result = 99;
    int ret = none.do_connect("127.0.0.1", "localhost", server.port(), nullptr, &result, 0);
    // In TLS 1.3 the client finishes its handshake before the server has judged its certificate,
    // so do_connect may succeed and the refusal shows at the first exchange. Both outcomes are
    // accepted, but a proper answer is not.
    if (ret == 0) {
        EXPECT_NE(round_trip(none, "cert\n"), "trec\n");
    }
}

// The name skips the leading dash, "-tls1_2" becoming "tls1_2", because GoogleTest does not allow
// a dash in a parameter name.
INSTANTIATE_TEST_SUITE_P(Versions, SocketModeTest, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const auto& info) { return std::string(info.param + 1); });

TEST(SocketMode, LegacyModeSpeaksTls10) {
    const TestPki& pki = TestPki::get();
    // AES256-SHA uses RSA key exchange, so this server needs the RSA certificate. Security level 0
    // is there because OpenSSL's higher levels can rule out the old signatures of TLS 1.0.
    TlsServer server({pki.rsa_leaf, pki.rsa_leaf_key, pki.intermediate, "-tls1", {"-cipher", "AES256-SHA:@SECLEVEL=0"}});
    ASSERT_TRUE(server.running());
    CKovSSL ssl(5, 5, 1);
    ssl.set_trusted_ca(pki.bundle.c_str());
    int result = 99;
    ASSERT_EQ(ssl.do_connect("127.0.0.1", "localhost", server.port(), nullptr, &result, 1), 0);
    EXPECT_EQ(result, 0);
    EXPECT_STREQ(SSL_get_version(ssl.m_ssl), "TLSv1");
    EXPECT_EQ(round_trip(ssl, "old\n"), "dlo\n");
}

TEST(SocketMode, FipsCcModeSpeaksOnlyTls12WithItsSuites) {
    const TestPki& pki = TestPki::get();
    kov_set_fips_cc_mode(true);
    // The mode applies to the whole process. The destructor resets it on every way out, including
    // the early return of a failed ASSERT, so later tests do not inherit it.
    struct Reset {
        ~Reset() { kov_set_fips_cc_mode(false); }
    } reset;
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(version);
        TlsServer server({pki.leaf, pki.leaf_key, pki.intermediate, version, {}});
        ASSERT_TRUE(server.running());
        CKovSSL ssl(5, 5, 1);  // FIPS-CC mode wins over the legacy flag
        ssl.set_trusted_ca(pki.bundle.c_str());
        int result = 99;
        int ret = ssl.do_connect("127.0.0.1", "localhost", server.port(), nullptr, &result, 1);
        // This server speaks TLS 1.3 alone, so a client held to TLS 1.2 shares no version with it
        // and the connect has to fail.
        if (std::string(version) == "-tls1_3") {
            EXPECT_EQ(ret, -1);
            continue;
        }
        ASSERT_EQ(ret, 0);
        EXPECT_EQ(result, 0);
        EXPECT_STREQ(SSL_get_version(ssl.m_ssl), "TLSv1.2");
        EXPECT_STREQ(SSL_get_cipher_name(ssl.m_ssl), "ECDHE-ECDSA-AES256-GCM-SHA384");
    }
}

TEST(SocketMode, ThroughTinyproxy) {
    const TestPki& pki = TestPki::get();
    TlsServer server({pki.leaf, pki.leaf_key, pki.intermediate, "-tls1_3", {}});
    kovtest::TinyproxyPeer proxy(kovtest::TinyproxyPeer::Options{});
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(proxy.ready());
    Connection conn = connect_ssl_through_proxy(server.port(), proxy.port());
    EXPECT_EQ(conn.ret, 0);
    EXPECT_EQ(conn.result, 0);
    EXPECT_EQ(round_trip(*conn.ssl, "proxy\n"), "yxorp\n");
}

TEST(SocketMode, ProxyAuthenticationRequired) {
    const TestPki& pki = TestPki::get();
    TlsServer server({pki.leaf, pki.leaf_key, pki.intermediate, "-tls1_3", {}});
    // The proxy demands a user and password, while connect_ssl_through_proxy supplies none, which
    // provokes the refusal.
    kovtest::TinyproxyPeer proxy(kovtest::TinyproxyPeer::Options{0, 0, "user", "secret", true});
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(proxy.ready());
    Connection conn = connect_ssl_through_proxy(server.port(), proxy.port());
    EXPECT_EQ(conn.ret, -1);
    // When the proxy refuses, result carries its HTTP status and not a verdict on a certificate,
    // so it has to be read together with ret.
    EXPECT_EQ(conn.result, 407);
    // 1 marks a failure before TLS began, as in NobodyListening; a peer that hangs up during the
    // handshake leaves 0.
    EXPECT_EQ(conn.ssl->m_tcpPending, 1);
}

TEST(SocketMode, PeerClosingDuringHandshake) {
    kovtest::LoopbackServer closer("127.0.0.1", 0, [](int s) {
        char buffer[64];
        recv(s, buffer, sizeof buffer, 0);  // the ClientHello, then hang up
    });
    ASSERT_TRUE(closer.ok());
    CKovSSL ssl(5, 5, 0);
    int result = 99;
    EXPECT_EQ(ssl.do_connect("127.0.0.1", "localhost", closer.port(), nullptr, &result, 1), -1);
    EXPECT_EQ(ssl.m_ssl, nullptr);
    EXPECT_EQ(ssl.m_socket, -1);
    EXPECT_EQ(ssl.m_tcpPending, 0);
    // 0 and 1 are the results of a verified and of an unchecked connection, so a broken handshake
    // must report neither.
    EXPECT_NE(result, 0);
    EXPECT_NE(result, 1);
}

TEST(SocketMode, NobodyListening) {
    CKovSSL ssl(2, 2, 0);
    int result = 99;
    EXPECT_EQ(ssl.do_connect("127.0.0.1", nullptr, kovtest::free_loopback_port(), nullptr, &result, 1), -1);
    EXPECT_EQ(ssl.m_tcpPending, 1);
    EXPECT_EQ(ssl.m_socket, -1);
}

TEST(SocketMode, NonBlockingHandshake) {
    const TestPki& pki = TestPki::get();
    TlsServer server({pki.leaf, pki.leaf_key, pki.intermediate, "-tls1_3", {}});
    ASSERT_TRUE(server.running());
    CKovSSL ssl(5, 5, 0);
    // Has to be set before do_connect, which performs the handshake. The later round trip shows
    // that sending and receiving still work in this mode.
    ssl.m_nonBlockingConnect = 1;
    ssl.set_trusted_ca(pki.bundle.c_str());
    int result = 99;
    // With no server name given, the check runs against the address, which the certificate also
    // carries.
    ASSERT_EQ(ssl.do_connect("127.0.0.1", nullptr, server.port(), nullptr, &result, 1), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(round_trip(ssl, "nb\n"), "bn\n");
}

}  // namespace
