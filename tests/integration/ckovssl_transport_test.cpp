// CKovSSL over a caller's transport: a TCP connection to openssl s_server
// whose bytes the test moves, split into small reads or merged into large
// ones, with TLS 1.2 and 1.3.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CKovSSL.h"
#include "tls_peer.h"

using kovtest::TestPki;
using kovtest::TlsServer;

namespace {

// IBasicIO over a connected socket; each Read returns at most read_limit
// bytes, waiting up to one second for them.
class SocketTransport final : public IBasicIO {
public:
    // Takes ownership of a connected socket. read_limit caps Read only; drain and the two send
    // paths ignore it.
    SocketTransport(int socket, int read_limit) : socket_(socket), read_limit_(read_limit) {}
    ~SocketTransport() { close(socket_); }
    // The destructor closes the descriptor, so a copy would close the same number twice, perhaps
    // after it had been reused for another socket.
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;

    int Read(void* buffer, int length) override {
        pollfd fd{socket_, POLLIN, 0};
        // Nothing arriving in time, or a failed poll, gives 0. A closed or broken connection gives
        // -1 below, so the two cases stay distinct for the caller.
        if (poll(&fd, 1, 1000) <= 0)
            return 0;
        // With a limit of 7, a request for 100 bytes takes at least 15 calls to fill.
        ssize_t n = recv(socket_, buffer, static_cast<size_t>(std::min(length, read_limit_)), 0);
        return n > 0 ? static_cast<int>(n) : -1;
    }
    int Write(const void* buffer, int length) override {
        // Records the length asked for, before the send, so a short or failed send still counts in
        // full.
        writes_.push_back(length);
        // MSG_NOSIGNAL turns a write to a closed peer into a -1 result instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = send(socket_, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
        return static_cast<int>(n);
    }

    // Raw bytes that arrive within quiet_ms of silence.
    std::string drain(int quiet_ms) {
        std::string bytes;
        char buffer[4096];
        pollfd fd{socket_, POLLIN, 0};
        // Each arrival restarts the wait, so the total time can exceed quiet_ms; a close or an
        // error also ends the loop.
        while (poll(&fd, 1, quiet_ms) > 0) {
            ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }
    bool send_raw(const void* bytes, int length) {
        return send(socket_, bytes, static_cast<size_t>(length), MSG_NOSIGNAL) == length;
    }

    int socket_;
    int read_limit_;
    std::vector<int> writes_;
};

// Lengths of the complete TLS records at the start of bytes.
std::vector<size_t> record_lengths(const std::string& bytes) {
    std::vector<size_t> lengths;
    size_t at = 0;
    while (at + 5 <= bytes.size()) {
        // A record is a five-byte header plus a body whose big-endian length sits in header bytes
        // 3 and 4: 0x01 0x2C gives 5 + 300 = 305. The unsigned casts keep bytes of 0x80 and above
        // from turning negative.
        size_t length = 5 + ((static_cast<unsigned char>(bytes[at + 3]) << 8) | static_cast<unsigned char>(bytes[at + 4]));
        // A record cut off at the end is left out, so the lengths may add up to less than
        // bytes.size().
        if (at + length > bytes.size())
            break;
        lengths.push_back(length);
        at += length;
    }
    return lengths;
}

struct Params {
    const char* version;
    int read_limit;
};

class TransportModeTest : public ::testing::TestWithParam<Params> {
protected:
    const TestPki& pki = TestPki::get();

    // Connects a transport-mode client to a fresh s_server.
    void start(const std::string& cert, const std::string& key, std::vector<std::string> extra = {}) {
        server_ = std::make_unique<TlsServer>(TlsServer::Options{cert, key, pki.intermediate, GetParam().version, extra});
        ASSERT_TRUE(server_->running());
        int s = kovtest::connect_loopback(server_->port());
        ASSERT_GE(s, 0);
        transport_ = std::make_unique<SocketTransport>(s, GetParam().read_limit);
        ssl_ = std::make_unique<CKovSSL>(3, 3, 0);
    }

    // Trusts the test chain, expects the name and runs the handshake over
    // the transport; the verification's result (-100 when the handshake
    // itself failed).
    int connect_verified(const char* name) {
        EXPECT_TRUE(ssl_->set_trusted_ca(pki.bundle.c_str()));
        ssl_->set_expected_cert_name(name);
        // Preset to a value no case expects, so a handshake that leaves the result unset cannot
        // pass for a verified one.
        int result = 99;
        // The return value covers the handshake alone. A rejected certificate still returns 0 here
        // and shows up in result, as the -1 cases of NameAndIssuerAreChecked need.
        if (ssl_->do_ssl_connect(transport_.get(), &result) != 0) {
            ADD_FAILURE() << "the handshake failed";
            return -100;
        }
        return result;
    }

    // The server answers each line reversed with its newline still last, so the reply is as long
    // as the line and its length tells when to stop.
    std::string send_and_collect(const std::string& line) {
        EXPECT_GT(ssl_->do_ssl_send(line.data(), static_cast<int>(line.size())), 0);
        std::string plain;
        char buffer[512];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // safety net
        while (plain.size() < line.size() && std::chrono::steady_clock::now() < deadline) {
            // A result of 0 appends nothing and the loop tries again; only a negative one ends it
            // early.
            int n = ssl_->do_ssl_recv(buffer);
            if (n < 0)
                break;
            plain.append(buffer, static_cast<size_t>(n));
        }
        return plain;
    }

    // Runs while the members still exist, so the session disconnects before its transport is
    // destroyed. ssl_ is null if start stopped early.
    void TearDown() override {
        if (ssl_)
            ssl_->do_disconnect();
    }

    // Members are destroyed in reverse order: the session, then the transport it was given as a
    // raw pointer, then the server.
    std::unique_ptr<TlsServer> server_;
    std::unique_ptr<SocketTransport> transport_;
    std::unique_ptr<CKovSSL> ssl_;
};

TEST_P(TransportModeTest, HandshakeVerifiesAndMovesData) {
    start(pki.leaf, pki.leaf_key);
    ASSERT_EQ(connect_verified("localhost"), 0);
    EXPECT_EQ(send_and_collect("hello transport\n"), "tropsnart olleh\n");
    std::string long_line(1500, 'a');
    long_line += "z\n";
    EXPECT_EQ(send_and_collect(long_line), "z" + std::string(1500, 'a') + "\n");
}

TEST_P(TransportModeTest, NameAndIssuerAreChecked) {
    // Member pointers let each row pick its certificate and key from pki. The last two rows fail
    // for different reasons, the name and the issuer, yet both give -1.
    struct {
        std::string TestPki::*cert;
        std::string TestPki::*key;
        const char* name;
        int expected;
    } cases[] = {
        {&TestPki::leaf, &TestPki::leaf_key, "tls.test", 0},
        {&TestPki::leaf, &TestPki::leaf_key, nullptr, -1},  // no name to check against
        {&TestPki::wrong_name, &TestPki::wrong_name_key, "localhost", -1},
        {&TestPki::self_signed, &TestPki::self_signed_key, "localhost", -1},
    };
    for (const auto& c : cases) {
        start(pki.*c.cert, pki.*c.key);
        EXPECT_EQ(connect_verified(c.name), c.expected);
        // Must precede the next start, which destroys this transport before replacing the session.
        // After the last row TearDown disconnects again, so a repeated call has to be harmless.
        ssl_->do_disconnect();
    }
}

TEST_P(TransportModeTest, ClientChainLargerThanTheCopyBuffer) {
    // The capital -Verify makes s_server demand a client certificate rather than merely ask for
    // one.
    start(pki.big_leaf, pki.big_leaf_key, {"-Verify", "1", "-CAfile", pki.bundle});
    ASSERT_EQ(ssl_->set_client_cert_pkcs12(pki.big_p12.c_str(), pki.client_p12_password.c_str()), 1);
    ASSERT_EQ(connect_verified("localhost"), 0);
    int written = 0;
    for (int n : transport_->writes_)
        written += n;
    EXPECT_GT(written, 4096);  // the client's certificate flight alone
    // In TLS 1.3 the client can finish its handshake before the server has judged its certificate,
    // so only an answer shows that it was accepted.
    EXPECT_EQ(send_and_collect("big\n"), "gib\n");
}

TEST_P(TransportModeTest, CallerMovesTheRecords) {
    start(pki.leaf, pki.leaf_key);
    ASSERT_EQ(connect_verified("localhost"), 0);

    // Encrypt two lines; the first call's room equals the record: refused,
    // and the record then leads the next call's output.
    char records[4096];
    int first = ssl_->do_ssl_encrypt("one\n", 4, records, sizeof records);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(transport_->send_raw(records, first));
    EXPECT_EQ(ssl_->do_ssl_encrypt("two\n", 4, records, first), 0);
    // The refused record for "two" must go out ahead of "three": TLS numbers records implicitly,
    // and a gap would make the server reject the next one.
    int both = ssl_->do_ssl_encrypt("three\n", 6, records, sizeof records);
    EXPECT_GT(both, first);
    ASSERT_TRUE(transport_->send_raw(records, both));

    // The answers, fed in pieces that cut every record in half.
    std::string raw = transport_->drain(300);
    std::vector<size_t> lengths = record_lengths(raw);
    ASSERT_FALSE(lengths.empty());
    std::string plain;
    char out[4096];
    size_t at = 0;
    for (size_t length : lengths) {
        // A 27-byte record is fed as 13 and then 14 bytes. The first part yields 0 and must be
        // kept inside the session until the second completes it.
        size_t half = length / 2;
        int n = ssl_->do_ssl_decrypt(raw.data() + at, static_cast<int>(half), out, sizeof out);
        EXPECT_EQ(n, 0);
        n = ssl_->do_ssl_decrypt(raw.data() + at + half, static_cast<int>(length - half), out, sizeof out);
        // Zero is allowed because a record need not carry application data, for example a TLS 1.3
        // session ticket.
        ASSERT_GE(n, 0);
        plain.append(out, static_cast<size_t>(n));
        at += length;
    }
    EXPECT_EQ(plain, "eno\nowt\neerht\n");
}

TEST_P(TransportModeTest, RecordByRecordDecryption) {
    start(pki.leaf, pki.leaf_key);
    ASSERT_EQ(connect_verified("localhost"), 0);
    char records[4096];
    for (const char* line : {"ab\n", "cd\n", "ef\n"}) {
        int n = ssl_->do_ssl_encrypt(line, 3, records, sizeof records);
        ASSERT_TRUE(transport_->send_raw(records, n));
    }
    std::string raw = transport_->drain(300);
    // One and a half of the stream: everything but the last half record.
    std::vector<size_t> lengths = record_lengths(raw);
    ASSERT_FALSE(lengths.empty());
    // If the last record has 25 bytes, 12 are held back and 13 are fed, so 13 is the pending count
    // expected below.
    size_t cut = raw.size() - lengths.back() / 2;
    std::string plain;
    char out[64];
    // The first call hands over all the input; the next calls pass none and draw further plaintext
    // from what the session kept, until 0.
    int n = ssl_->do_ssl_decrypt_first(raw.data(), static_cast<int>(cut), out, sizeof out);
    while (n > 0) {
        plain.append(out, static_cast<size_t>(n));
        n = ssl_->do_ssl_decrypt_next(out, sizeof out);
    }
    EXPECT_EQ(n, 0);  // the half record waits for its rest
    EXPECT_EQ(ssl_->do_ssl_read_pending(), static_cast<int>(lengths.back() - lengths.back() / 2));
    // Only the held-back bytes are passed; the session joins them to the half it already holds.
    n = ssl_->do_ssl_decrypt_first(raw.data() + cut, static_cast<int>(raw.size() - cut), out, sizeof out);
    while (n > 0) {
        plain.append(out, static_cast<size_t>(n));
        n = ssl_->do_ssl_decrypt_next(out, sizeof out);
    }
    EXPECT_EQ(plain, "ba\ndc\nfe\n");
    EXPECT_EQ(ssl_->do_ssl_read_pending(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportModeTest,
                         ::testing::Values(Params{"-tls1_2", 7}, Params{"-tls1_2", 4096}, Params{"-tls1_3", 7},
                                           Params{"-tls1_3", 4096}),
                         [](const auto& info) {
                             // The + 1 skips the option's dash, which a test name may not contain:
                             // "-tls1_2" with 7 becomes "tls1_2_reads_of_7".
                             return std::string(info.param.version + 1) + "_reads_of_" +
                                    std::to_string(info.param.read_limit);
                         });

}  // namespace
