// Batched sends and receives of the socket transport over real loopback
// sockets: buffers, drop counts, segmented sends and coalesced receives;
// and the cut of a coalesced receive into its datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/udp.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kovplatform/datagram_run.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/tunnel_transport.h"

using namespace kovplatform;

namespace {

// Two UDP sockets on 127.0.0.1 connected to each other, each owned by a
// transport.
struct UdpPair {
    std::unique_ptr<SocketTransport> a, b;
    // Both sockets are bound before either is connected, because each connect needs the port the
    // kernel gave to the other.
    UdpPair() {
        int fds[2];
        sockaddr_in addresses[2];
        for (int i = 0; i < 2; ++i) {
            fds[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in& address = addresses[i];
            // Zeroing leaves the port at 0, so bind takes any free one. getsockname then writes
            // the real port back into addresses[i], where the connect loop reads it.
            address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fds[i] < 0 || bind(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                getsockname(fds[i], reinterpret_cast<sockaddr*>(&address), &length) != 0)
                throw std::runtime_error("udp socket");
        }
        // 1 - i picks the peer: socket 0 connects to addresses[1] and socket 1 to addresses[0].
        // Once connected, a socket takes datagrams from that peer alone.
        for (int i = 0; i < 2; ++i)
            if (connect(fds[i], reinterpret_cast<sockaddr*>(&addresses[1 - i]), sizeof addresses[0]) != 0)
                throw std::runtime_error("udp connect");
        a = std::make_unique<SocketTransport>(TransportKind::Datagram, fds[0]);
        b = std::make_unique<SocketTransport>(TransportKind::Datagram, fds[1]);
    }
};

// Reads datagrams in batches of up to `batch` until count arrived (the
// deadline only guards against a hang).
std::vector<std::string> receive_all(TunnelTransport& transport, size_t count, size_t batch,
                                     size_t buffer_size, std::vector<size_t>* lengths_out = nullptr) {
    // The spans in buffers point into storage, so storage must keep its size and outlive them.
    // Each batch overwrites the one before, which is why the texts are copied out.
    std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(buffer_size));
    std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<size_t> lengths(batch);
    std::vector<std::string> out;
    // At the deadline the result is returned short, so the caller's check of size or content fails
    // instead of hanging. The result can also exceed count, since the last batch is appended
    // whole.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{transport.native_handle(), POLLIN, 0};
        // Datagrams already held by the transport do not make the socket readable, so polling for
        // them could waste the full second.
        if (!transport.has_pending())
            poll(&ready, 1, 1000);
        size_t n = transport.receive_batch(buffers, lengths);
        for (size_t i = 0; i < n; ++i) {
            // The length goes out as reported, before it is clamped: a value above buffer_size is
            // how a caller learns that a datagram did not fit.
            if (lengths_out)
                lengths_out->push_back(lengths[i]);
            // The reported length may exceed the buffer, so the copy stops at buffer_size. A
            // 300-byte datagram in a 64-byte buffer reports more than 64, but no more than 64
            // bytes are read here.
            out.emplace_back(reinterpret_cast<const char*>(storage[i].data()), std::min(lengths[i], buffer_size));
        }
    }
    return out;
}

// The span borrows the characters of text, which must stay alive and unchanged while the span is
// in use. A temporary string would leave it dangling.
std::span<const uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(SocketTransport, DatagramBatchesKeepOrderAndReportWhatDoesNotFit) {
    UdpPair pair;
    std::vector<std::span<uint8_t>> one_buffer;
    std::vector<uint8_t> scratch(16);
    one_buffer.emplace_back(scratch);
    std::vector<size_t> one_length(1);
    // A receive on an empty socket returns 0 at once instead of blocking or throwing.
    EXPECT_EQ(pair.b->receive_batch(one_buffer, one_length), 0u) << "nothing waiting";

    // More frames than one system call takes, one of them too long for the
    // receiver's buffers, one too long for a datagram at all.
    std::vector<std::string> texts;
    for (int i = 0; i < 100; ++i)
        texts.push_back("frame-" + std::to_string(i));
    texts[70] = std::string(300, 'L');
    // 70000 bytes exceed the 65507 a UDP datagram can carry over IPv4. Inserting at 80 makes 101
    // frames and moves "frame-80" to index 81. Since the oversized one is not delivered, received
    // index 80 is "frame-80" again, and the loop below can compare by index.
    texts.insert(texts.begin() + 80, std::string(70000, 'X'));
    // The spans are taken only once texts is complete, because a later insert would move the
    // strings and leave the spans pointing at old memory.
    std::vector<std::span<const uint8_t>> frames;
    for (const std::string& text : texts)
        frames.push_back(bytes_of(text));
    std::vector<std::string> failures;
    // A failed frame is reported through the callback and does not stop the frames after it. The
    // return value counts only what was sent: 101 frames less one is 100.
    size_t sent = pair.a->send_batch(frames, [&](const std::exception& e) { failures.emplace_back(e.what()); });
    EXPECT_EQ(sent, 100u);
    ASSERT_EQ(failures.size(), 1u) << "the oversized datagram fails alone";

    std::vector<size_t> lengths;
    // With at most 32 datagrams to a batch, 100 need at least four receives, so order is checked
    // across batches too.
    std::vector<std::string> got = receive_all(*pair.b, 100, 32, 64, &lengths);
    ASSERT_EQ(got.size(), 100u);
    for (size_t i = 0; i < 100; ++i) {
        if (i == 70) {
            EXPECT_GT(lengths[i], 64u) << "a datagram longer than its buffer is marked";
            // The text at index 70 was cut to the buffer, so only its length is checked.
            continue;
        }
        EXPECT_EQ(got[i], "frame-" + std::to_string(i));
    }
}

// A stream transport accepts a batch of frames for sending, but its peer sees plain bytes without
// frame boundaries. Batched receive has no datagrams to hand out there and throws.
TEST(SocketTransport, StreamBatchesSendWholeFramesAndRefuseBatchedReceives) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    SocketTransport stream(TransportKind::Stream, fds[0]);
    std::string one = "first", two = "second";
    std::vector<std::span<const uint8_t>> frames{bytes_of(one), bytes_of(two)};
    EXPECT_EQ(stream.send_batch(frames, nullptr), 2u);
    char buffer[64];
    size_t total = 0;
    // One recv on a stream may return any part of the data, so the loop gathers until all 11 bytes
    // (5 of "first", 6 of "second") are there.
    while (total < 11) {
        ssize_t n = recv(fds[1], buffer + total, sizeof buffer - total, 0);
        ASSERT_GT(n, 0);
        total += static_cast<size_t>(n);
    }
    EXPECT_EQ(std::string(buffer, total), "firstsecond");
    std::vector<uint8_t> storage(8);
    std::vector<std::span<uint8_t>> buffers{storage};
    std::vector<size_t> lengths(1);
    EXPECT_THROW(stream.receive_batch(buffers, lengths), PlatformError);
    // fds[0] was handed to the transport, so only the peer's end is closed here.
    close(fds[1]);
}

// Frames of the given lengths, each carrying its index so that order and
// loss show.
std::vector<std::string> numbered_frames(const std::vector<size_t>& lengths) {
    std::vector<std::string> frames;
    for (size_t i = 0; i < lengths.size(); ++i) {
        std::string frame = std::to_string(i) + ":";
        // The index prefix is padded with a letter that changes from frame to frame. Index 10 with
        // length 300 gives "10:" and 297 times 'k'. The max keeps resize from cutting the prefix;
        // the substr below does that when the length is smaller.
        frame.resize(std::max(lengths[i], frame.size()), static_cast<char>('a' + i % 26));
        // Length 2 at index 10 yields "10". Length 0 still yields one byte, so no frame is empty.
        frames.push_back(frame.substr(0, std::max(lengths[i], size_t{1})));
    }
    return frames;
}

// The spans point into the strings of texts, so the vector must outlive them and must not be
// changed meanwhile.
std::vector<std::span<const uint8_t>> spans_of(const std::vector<std::string>& texts) {
    std::vector<std::span<const uint8_t>> spans;
    for (const std::string& text : texts)
        spans.push_back(bytes_of(text));
    return spans;
}

// The first receive turns coalescing on (nothing is waiting yet).
void start_coalescing(TunnelTransport& transport) {
    // Call this before the peer sends: a waiting datagram would be consumed into the single byte
    // and the expected 0 would not come.
    uint8_t byte = 0;
    const std::span<uint8_t> buffers[] = {std::span(&byte, 1)};
    size_t length = 0;
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_EQ(transport.receive_batch(buffers, std::span(&length, 1)), 0u);
}

// Only the success of the query matters: a kernel that does not know the option returns an error.
// The size read is ignored.
bool kernel_segments_udp(int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &length) == 0;
}

// Sends as the client does, into a receiver that takes coalesced runs (a
// transport) and into one that does not (the kernel cuts the runs): every
// frame arrives once, in order, and runs of one length went as one message.
TEST(SocketTransport, SegmentedRunsArriveAsTheirDatagramsInOrder) {
    auto repeat = [](size_t count, size_t length) { return std::vector<size_t>(count, length); };
    auto join = [](std::vector<size_t> a, const std::vector<size_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Two cases go past a limit of one message. 150 frames of 200 are just 30000 bytes, so there
    // the number of segments is what overflows; 60 frames of 1400 are 84000 bytes, more than a
    // datagram can hold. Within a run only the last frame may be shorter, so steadily growing
    // lengths form no run at all.
    struct Case {
        const char* name;
        std::vector<size_t> lengths;
        bool runs;  // holds a run of equal lengths
    } cases[] = {
        {"one length", repeat(20, 1000), true},
        {"a shorter last", join(repeat(10, 1200), {300}), true},
        {"a longer frame breaks the run", join(join(repeat(5, 500), {900}), repeat(5, 500)), true},
        {"more than one message holds", repeat(150, 200), true},
        {"more bytes than one message holds", repeat(60, 1400), true},
        {"every frame longer than the one before", {100, 200, 300, 400, 500, 600}, false},
    };
    for (const Case& c : cases) {
        for (bool coalescing : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (coalescing ? ", coalescing receiver" : ", plain receiver"));
            // A new pair for each case and receiver starts the counters checked below at zero and
            // leaves coalescing off until start_coalescing is called.
            UdpPair pair;
            // The skip ends the whole test, not just this case.
            if (!kernel_segments_udp(pair.a->native_handle()))
                GTEST_SKIP() << "the kernel has no UDP segmentation";
            std::vector<std::string> texts = numbered_frames(c.lengths);
            std::vector<std::string> got;
            std::vector<std::span<const uint8_t>> frames = spans_of(texts);
            if (coalescing) {
                start_coalescing(*pair.b);
                EXPECT_EQ(pair.a->send_batch(frames, nullptr), texts.size());
                // A batch of 7 is smaller than most of the runs, so one coalesced receive has to
                // be spread over several calls. Twenty frames arriving as one run come out as 7, 7
                // and 6.
                got = receive_all(*pair.b, texts.size(), 7, 2048);
                EXPECT_EQ(pair.b->coalesced_receives() > 0, c.runs);
            } else {
                // receive_batch is not called on this receiver, so coalescing stays off and each
                // recv below gets one datagram.
                EXPECT_EQ(pair.a->send_batch(frames, nullptr), texts.size());
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                char buffer[2048];
                while (got.size() < texts.size() && std::chrono::steady_clock::now() < deadline) {
                    pollfd ready{pair.b->native_handle(), POLLIN, 0};
                    poll(&ready, 1, 1000);
                    // If poll timed out, the non-blocking recv returns -1 and the loop tries again
                    // until the deadline.
                    ssize_t n = recv(pair.b->native_handle(), buffer, sizeof buffer, MSG_DONTWAIT);
                    if (n >= 0)
                        got.emplace_back(buffer, static_cast<size_t>(n));
                }
            }
            EXPECT_EQ(got, texts);
            // The sender's counter must agree in both modes: whether frames travel as a run
            // depends on their lengths, not on the receiver.
            EXPECT_EQ(pair.a->segmented_sends() > 0, c.runs);
        }
    }
}

// A run the kernel refuses to segment (here: a socket told to send without
// checksums) goes again frame by frame, whole and in order.
TEST(SocketTransport, RefusedSegmentationFallsBackFrameByFrame) {
    UdpPair pair;
    int on = 1;
    ASSERT_EQ(setsockopt(pair.a->native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    // Each round offers two runs in 81 frames: 40 of 800 closed by the shorter 100, then 40 of
    // 600. Both have to survive the refusal.
    std::vector<size_t> lengths(40, 800);
    lengths.push_back(100);
    lengths.insert(lengths.end(), 40, 600);
    for (int round = 0; round < 12; ++round) {  // past the refusals after which it stops trying
        std::vector<std::string> texts = numbered_frames(lengths);
        std::vector<std::string> failures;
        EXPECT_EQ(pair.a->send_batch(spans_of(texts),
                                     [&](const std::exception& e) { failures.emplace_back(e.what()); }),
                  texts.size());
        // The streamed message is evaluated only when the check fails, that is when failures is
        // not empty, so front() has an element.
        EXPECT_TRUE(failures.empty()) << failures.front();
        // Reading everything back in each round also empties the queue, so twelve rounds do not
        // pile up in the receive buffer.
        EXPECT_EQ(receive_all(*pair.b, texts.size(), 32, 2048), texts) << "round " << round;
    }
    // A refused attempt does not count as a segmented send.
    EXPECT_EQ(pair.a->segmented_sends(), 0u);
}

// A coalesced run longer than the caller's batch: the rest waits in the
// transport, and the next receives give it without the socket being read.
TEST(SocketTransport, ACoalescedRunLongerThanTheBatchWaitsForTheNextReceive) {
    UdpPair pair;
    if (!kernel_segments_udp(pair.a->native_handle()))
        GTEST_SKIP() << "the kernel has no UDP segmentation";
    start_coalescing(*pair.b);
    std::vector<std::string> texts = numbered_frames(std::vector<size_t>(20, 300));
    ASSERT_EQ(pair.a->send_batch(spans_of(texts), nullptr), 20u);
    pollfd ready{pair.b->native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 60000), 1);

    std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(512));
    std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<size_t> lengths(8);
    std::vector<std::string> got;
    // One run of 20 is handed out as 8, 8 and 4.
    for (size_t expected : {8u, 8u, 4u}) {
        // The first pass has to read the socket, so nothing need be pending yet. On later passes
        // the rest must already be in the transport.
        ASSERT_TRUE(pair.b->has_pending() || got.empty());
        ASSERT_EQ(pair.b->receive_batch(buffers, lengths), expected);
        // The next receive reuses the same buffers, so the texts are copied now. At 300 bytes the
        // frames fit the 512-byte buffers, and the length needs no clamp.
        for (size_t i = 0; i < expected; ++i)
            got.emplace_back(reinterpret_cast<const char*>(storage[i].data()), lengths[i]);
    }
    EXPECT_FALSE(pair.b->has_pending());
    EXPECT_EQ(got, texts);
    // Three calls were served by one coalesced read of the socket.
    EXPECT_EQ(pair.b->coalesced_receives(), 1u);
    EXPECT_EQ(pair.b->receive_batch(buffers, lengths), 0u);
}

TEST(SocketTransport, DatagramSocketBuffersAreSizedForTheRate) {
    UdpPair pair;
    // The kernel reports twice what it grants (its bookkeeping included).
    int want = SocketTransport::kDatagramBuffer;
    // For an ordinary user the kernel caps buffer sizes at these system limits. The smaller of the
    // two bounds both options; a file that cannot be read leaves want as it is.
    if (geteuid() != 0)
        for (const char* path : {"/proc/sys/net/core/rmem_max", "/proc/sys/net/core/wmem_max"}) {
            FILE* file = fopen(path, "r");
            int limit = 0;
            if (file && fscanf(file, "%d", &limit) == 1)
                want = std::min(want, limit);
            if (file)
                fclose(file);
        }
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int size = 0;
        socklen_t length = sizeof size;
        ASSERT_EQ(getsockopt(pair.b->native_handle(), SOL_SOCKET, option, &size, &length), 0);
        // With a limit of 200000 below the wanted size, at least 400000 must be reported.
        EXPECT_GE(size, 2 * want) << (option == SO_RCVBUF ? "receive" : "send");
    }
}

// Datagrams that met a full receive queue are counted; a stream counts none.
TEST(SocketTransport, DropsOfAFullReceiveQueueAreCounted) {
    UdpPair pair;
    // A datagram socket has a count from the start, and it is 0 rather than absent.
    EXPECT_EQ(pair.b->dropped_datagrams(), std::optional<uint64_t>(0));
    int small = 1;  // the kernel's least
    // The buffer is shrunk after the transport was built, so this small size is the one in force
    // when the datagrams arrive.
    ASSERT_EQ(setsockopt(pair.b->native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    constexpr size_t kSent = 200;
    std::vector<std::string> texts = numbered_frames(std::vector<size_t>(kSent, 1000));
    // UDP does not tell the sender about a full receiver, so all 200 count as sent even though
    // many are dropped.
    ASSERT_EQ(pair.a->send_batch(spans_of(texts), nullptr), kSent);
    std::vector<std::vector<uint8_t>> storage(32, std::vector<uint8_t>(2048));
    std::vector<std::span<uint8_t>> buffers(storage.begin(), storage.end());
    std::vector<size_t> lengths(32);
    size_t received = 0;
    // The queue is read until a receive returns 0; only then are the drops compared with what
    // arrived.
    for (size_t n; (n = pair.b->receive_batch(buffers, lengths)) != 0;)
        received += n;
    std::optional<uint64_t> drops = pair.b->dropped_datagrams();
    ASSERT_TRUE(drops);
    EXPECT_GT(*drops, 0u);
    // Each datagram is either received or counted as dropped: if 3 arrive, the count must be 197.
    EXPECT_EQ(received + *drops, kSent);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    close(fds[1]);
    // A stream answers with no value instead of 0, which keeps "not counted" apart from "nothing
    // lost".
    EXPECT_EQ(SocketTransport(TransportKind::Stream, fds[0]).dropped_datagrams(), std::nullopt);
}

// The cut of a coalesced receive: datagrams of the segment size, the last
// possibly shorter; malformed runs refused with their reason.
TEST(DatagramRun, CutsRunsIntoTheirDatagrams) {
    struct Case {
        size_t length;
        // Without a value the receive was not coalesced and the bytes are one datagram, whatever
        // their length. With a value, 3000 bytes at 1400 give 1400, 1400 and the remaining 200,
        // while 900 bytes are a single short datagram.
        std::optional<size_t> segment;
        std::vector<size_t> datagrams;  // their lengths
        const char* refusal;            // nullptr: accepted
    } cases[] = {
        {4200, 1400, {1400, 1400, 1400}, nullptr},
        {3000, 1400, {1400, 1400, 200}, nullptr},
        {1, 1, {1}, nullptr},
        {900, 1400, {900}, nullptr},
        {2800, std::nullopt, {2800}, nullptr},
        {0, std::nullopt, {0}, nullptr},  // an empty datagram is a datagram
        {2800, 0, {}, "coalesced datagram of 2800 bytes with segment size 0"},
        {0, 0, {}, "coalesced datagram of 0 bytes with segment size 0"},
        {0, 1400, {}, "empty coalesced datagram with segment size 1400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes, segment " +
                     (c.segment ? std::to_string(*c.segment) : std::string("none")));
        std::vector<uint8_t> bytes(c.length);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i);
        std::string refusal;
        // cut returns no run for malformed input and puts the reason in refusal. The run refers to
        // bytes rather than copying them, so bytes must outlive it.
        std::optional<DatagramRun> run = DatagramRun::cut(bytes, c.segment, refusal);
        if (c.refusal) {
            EXPECT_FALSE(run);
            EXPECT_EQ(refusal, c.refusal);
            continue;
        }
        ASSERT_TRUE(run) << refusal;
        size_t offset = 0;
        for (size_t expected : c.datagrams) {
            // For the empty datagram the run must still be non-empty before take(): empty() tells
            // whether datagrams are left, not bytes.
            ASSERT_FALSE(run->empty());
            std::span<const uint8_t> datagram = run->take();
            ASSERT_EQ(datagram.size(), expected);
            // Comparing addresses shows that nothing was copied. For 3000 bytes at 1400 the
            // offsets are 0, 1400 and 2800.
            EXPECT_EQ(datagram.data(), bytes.data() + offset) << "cut in place, in order";
            offset += expected;
        }
        EXPECT_TRUE(run->empty());
        // take() on a finished run gives an empty span, which looks just like an empty datagram,
        // so a caller has to ask empty() to tell them apart.
        EXPECT_TRUE(run->take().empty()) << "nothing past the end";
    }
}

}  // namespace
