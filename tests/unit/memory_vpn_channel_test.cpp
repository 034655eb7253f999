/*
 * Drives the in-memory VPN channel from both sides: as the plug-in that associates transports,
 * starts sessions and asks for prompts, and as the host that reads back what was recorded. A
 * typical test makes a fresh channel, gives it a transport by association or through the start
 * settings, starts it and then checks state, events and sessions. The transports sit on real
 * kernel sockets, so closing, polling and dropped datagrams behave as they would in use. Refusals
 * are expected as PlatformError, in several places with the exact code.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovplatform/memory_vpn_channel.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/prompt_source.h"

using namespace kovplatform;

namespace {

// A connected datagram transport over one end of a socket pair.
struct TransportPair {
    std::shared_ptr<SocketTransport> transport;
    // The far end stays with this struct, which closes it; the near end is handed to the
    // transport.
    int peer = -1;
    TransportPair() {
        int fds[2];
        // A constructor cannot use the ASSERT macros, so a failure is thrown and fails the test
        // that way.
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        transport = std::make_shared<SocketTransport>(TransportKind::Datagram, fds[0]);
        peer = fds[1];
    }
    ~TransportPair() { close(peer); }
};

// A UDP transport on loopback with the least receive queue the kernel
// allows, and a socket that floods it.
struct CrowdedUdpTransport {
    std::shared_ptr<SocketTransport> transport;
    int sender = -1;
    CrowdedUdpTransport() {
        int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: bind with port 0 lets the kernel choose a port, getsockname writes
        // that port back into address, and only then can the sender connect to it.
        if (receiver < 0 || sender < 0 || bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("udp socket");
        transport = std::make_shared<SocketTransport>(TransportKind::Datagram, receiver);
        // The kernel raises a request for 1 byte to its own minimum. It is made after the
        // transport is built, so it has the last word on the queue size.
        int least = 1;
        setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
    }
    ~CrowdedUdpTransport() { close(sender); }
    // More than the queue holds: the rest is dropped by the kernel.
    void flood() const {
        // 50 datagrams of 1000 bytes make 50000 bytes, far beyond the shrunken queue. How many are
        // dropped is up to the kernel, so the tests measure the number instead of assuming it.
        const std::string datagram(1000, 'd');
        for (int i = 0; i < 50; ++i)
            send(sender, datagram.data(), datagram.size(), 0);
    }
    // A transport that cannot count reads as 0 here, which the tests' checks for more than 0 would
    // catch.
    uint64_t drops() const { return transport->dropped_datagrams().value_or(0); }
};

// Settings that start accepts, so a test can spoil one field and know the cause of the refusal.
// They name no main transport; start then relies on the one associated with the channel.
ChannelStartSettings basic_settings() {
    ChannelStartSettings settings;
    settings.ipv4_addresses = std::vector<std::string>{"10.8.0.2"};
    settings.routes.ipv4_inclusion_routes = {{"10.0.0.0", 8}};
    settings.mtu = 1400;
    return settings;
}

// Each call gives a channel with an empty record, so counts and call lists start from nothing. The
// id and host name set here are compared in the first test.
std::shared_ptr<MemoryVpnChannel> make_channel(std::shared_ptr<PromptSource> prompts = nullptr) {
    VpnChannel::Options options;
    options.id = 7;
    auto configuration = std::make_shared<VpnChannelConfiguration>();
    configuration->server_host_names = std::vector<std::string>{"portal.test"};
    configuration->custom_field = "<pluginschema/>";
    options.configuration = configuration;
    options.prompts = std::move(prompts);
    return std::make_shared<MemoryVpnChannel>(std::move(options));
}

TEST(MemoryVpnChannel, RecordsThePlugInsCallsInOrder) {
    auto channel = make_channel();
    TransportPair pair;
    // Reading the id and the configuration is recorded like other calls. This one read and the two
    // of the configuration below are the first three entries expected in the list, so an extra
    // read here would break it.
    EXPECT_EQ(channel->id(), 7u);
    ASSERT_TRUE(channel->configuration());
    EXPECT_EQ(channel->configuration()->server_host_names->at(0), "portal.test");
    channel->log_diagnostic_message("hello");
    channel->associate_transport(pair.transport, nullptr);
    channel->start(basic_settings());
    channel->set_error_message("bad thing");
    channel->stop();

    std::vector<std::string> operations;
    // The operations are collected before the readers further down are used, so the comparison
    // covers just the calls above.
    for (const auto& call : channel->calls())
        operations.push_back(call.operation);
    EXPECT_EQ(operations, (std::vector<std::string>{"id", "configuration", "configuration",
                                                    "log_diagnostic_message", "associate_transport",
                                                    "start", "set_error_message", "stop"}));
    EXPECT_EQ(channel->diagnostic_messages(), std::vector<std::string>{"hello"});
    EXPECT_EQ(channel->error_messages(), std::vector<std::string>{"bad thing"});
    ASSERT_TRUE(channel->last_start_settings());
    EXPECT_EQ(channel->last_start_settings()->mtu, 1400u);
    // The association and the last settings can still be read after the stop.
    EXPECT_EQ(channel->associated_main_transport(), pair.transport);
    EXPECT_EQ(channel->state(), ChannelState::Stopped);
    EXPECT_TRUE(channel->finished_event().is_set());
}

TEST(MemoryVpnChannel, StartRefusesBadSettings) {
    struct Case {
        // A plain function pointer is enough because the lambdas capture nothing; each one spoils
        // a single field of otherwise good settings.
        const char* what;
        void (*change)(ChannelStartSettings&);
    };
    // Several values sit just past a limit: a prefix of 33 is one more than an IPv4 address has
    // bits, and 1501 is one above the frame size.
    const Case cases[] = {
        {"no address", [](ChannelStartSettings& s) { s.ipv4_addresses.reset(); }},
        {"IPv6 text in the IPv4 list", [](ChannelStartSettings& s) { s.ipv4_addresses = {{"fd00::2"}}; }},
        {"address with a prefix", [](ChannelStartSettings& s) { s.ipv4_addresses = {{"10.8.0.2/24"}}; }},
        {"route prefix too long",
         [](ChannelStartSettings& s) { s.routes.ipv4_inclusion_routes = {{"10.0.0.0", 33}}; }},
        {"IPv6 route not parsable",
         [](ChannelStartSettings& s) { s.routes.ipv6_exclusion_routes = {{"10.0.0.1", 128}}; }},
        {"DNS server not an address",
         [](ChannelStartSettings& s) {
             // The suffix entry itself is well formed; only the server is wrong, being a host name
             // where an address is required.
             s.domain_names = VpnDomainNameAssignment{{{".", VpnDomainNameType::Suffix,
                                                        std::vector<std::string>{"dns.example"}, {}}}};
         }},
        {"MTU above the frame size", [](ChannelStartSettings& s) { s.mtu = 1501; }},
        {"MTU too small", [](ChannelStartSettings& s) { s.mtu = 67; }},
    };
    TransportPair pair;
    for (const Case& c : cases) {
        // A new channel for each case keeps one refusal from influencing the next. The transport
        // is associated first, so a missing transport cannot be the reason for the throw.
        auto channel = make_channel();
        channel->associate_transport(pair.transport, nullptr);
        ChannelStartSettings settings = basic_settings();
        c.change(settings);
        EXPECT_THROW(channel->start(settings), PlatformError) << c.what;
        // A refused start must leave no half-started channel behind.
        EXPECT_EQ(channel->state(), ChannelState::Idle) << c.what;
    }
}

TEST(MemoryVpnChannel, TransportMayBeAssociatedBeforeItConnects) {
    auto channel = make_channel();
    EXPECT_THROW(channel->associate_transport(nullptr, nullptr), PlatformError);
    EXPECT_THROW(channel->start(basic_settings()), PlatformError) << "no transport at all";

    // This transport has no descriptor yet: associating it is accepted, and the refusal comes only
    // at start.
    auto transport = std::make_shared<SocketTransport>(TransportKind::Stream);
    channel->associate_transport(transport, nullptr);
    try {
        channel->start(basic_settings());
        // FAIL returns from the test rather than throwing, so the handler below does not swallow
        // it.
        FAIL() << "started with an unconnected transport";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), kErrorInvalidArg);
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The channel shares this same object, so attaching the descriptor is enough and no second
    // association is needed.
    transport->attach(fds[0]);
    // A transport takes one descriptor only. The refused one remains the test's, which closes it
    // at the end.
    EXPECT_THROW(transport->attach(fds[1]), PlatformError);
    // The same channel starts now, so the earlier refusals did no lasting harm.
    channel->start(basic_settings());
    EXPECT_EQ(channel->state(), ChannelState::Started);
    EXPECT_EQ(channel->current_session()->main_transport, transport);
    close(fds[1]);
}

TEST(MemoryVpnChannel, RestartEndsTheOldSessionAndTerminateStops) {
    auto channel = make_channel();
    TransportPair first;
    TransportPair second;
    channel->associate_transport(first.transport, nullptr);
    channel->start(basic_settings());
    // The test keeps its own hold on the session, so that its ended event can be read after the
    // channel has moved on to the next.
    auto session = channel->current_session();
    ASSERT_TRUE(session);
    EXPECT_TRUE(channel->started_event().is_set());

    ChannelStartSettings settings = basic_settings();
    // A main transport in the settings wins over the one associated earlier.
    settings.main_transport = second.transport;
    channel->start(settings);
    EXPECT_TRUE(session->ended->is_set());
    auto next = channel->current_session();
    // The growing generation tells the sessions of one channel apart.
    EXPECT_GT(next->generation, session->generation);
    EXPECT_EQ(next->main_transport, second.transport);
    // A restart ends the session but not the channel, so the finished event stays unset.
    EXPECT_FALSE(channel->finished_event().is_set());

    channel->terminate_connection("Cannot find portal address.");
    EXPECT_TRUE(next->ended->is_set());
    EXPECT_EQ(channel->state(), ChannelState::Terminated);
    // After termination there is no current session, only the handle kept in next.
    EXPECT_FALSE(channel->current_session());
    EXPECT_EQ(channel->termination_message(), "Cannot find portal address.");
    EXPECT_EQ(channel->termination_messages().size(), 1u);
    channel->stop();  // a later stop keeps the termination
    EXPECT_EQ(channel->state(), ChannelState::Terminated);
}

// The datagrams dropped at the tunnel's socket are summed over the
// channel's sessions, from each session's start; a stream session counts
// none.
TEST(MemoryVpnChannel, DroppedDatagramsAreSummedOverSessions) {
    auto channel = make_channel();
    // No value means nothing could be counted so far, which is different from a count of 0.
    EXPECT_EQ(channel->dropped_datagrams(), std::nullopt);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ChannelStartSettings settings = basic_settings();
    settings.main_transport = std::make_shared<SocketTransport>(TransportKind::Stream, fds[0]);
    channel->start(settings);
    EXPECT_EQ(channel->dropped_datagrams(), std::nullopt) << "a stream drops no datagrams";
    close(fds[1]);

    CrowdedUdpTransport first, second;
    first.flood();  // before its session: not the channel's
    // The socket's own counter never starts over, so this baseline is what has to be subtracted
    // for the first session.
    const uint64_t before = first.drops();
    ASSERT_GT(before, 0u);
    settings.main_transport = first.transport;
    channel->start(settings);
    // The count begins at 0 although the socket has already dropped datagrams, because the session
    // starts from the counter's present value.
    EXPECT_EQ(channel->dropped_datagrams(), std::optional<uint64_t>(0));
    first.flood();
    // If the counter stood at 40 before the session and at 85 now, the session dropped 45.
    const uint64_t in_first = first.drops() - before;
    ASSERT_GT(in_first, 0u);
    EXPECT_EQ(channel->dropped_datagrams(), std::optional<uint64_t>(in_first)) << "the running session counts";

    settings.main_transport = second.transport;
    channel->start(settings);
    second.flood();
    ASSERT_GT(second.drops(), 0u);
    // The second socket was not flooded before its session, so its whole counter belongs to it:
    // with 45 from the first session and 43 here, the channel reports 88.
    EXPECT_EQ(channel->dropped_datagrams(), std::optional<uint64_t>(in_first + second.drops()));
    channel->stop();
    // The first transport is flooded again when no session runs on it, and the sum must not move.
    first.flood();
    EXPECT_EQ(channel->dropped_datagrams(), std::optional<uint64_t>(in_first + second.drops()))
        << "what ended sessions dropped stays, later drops are no session's";
}

// Every report is recorded; the host's listener hears each stage once, a
// stage again only after another one, and never a gateway's login after
// its tunnel (a tunnel that failed goes back to no new login).
TEST(MemoryVpnChannel, StageReportsReachTheListenerWithoutRepeats) {
    auto channel = make_channel();
    std::vector<std::string> heard;
    // The listener writes into a local vector by reference, so it must not be called once heard is
    // gone; it is removed before the test ends.
    channel->set_stage_listener([&](ConnectStage stage, const std::string& peer) {
        heard.push_back(std::string(connect_stage_name(stage)) + " " + peer);
    });
    // Of these nine reports five are heard. The second portal, the second gw1 login and the second
    // gw2 tunnel are repeats; the third gw1 login comes after gw1's tunnel. The gw2 login passes
    // because it names another gateway.
    const std::pair<ConnectStage, const char*> reports[] = {
        {ConnectStage::Portal, "portal.test"},     {ConnectStage::Portal, "portal.test"},
        {ConnectStage::GatewayLogin, "gw1"},       {ConnectStage::GatewayLogin, "gw1"},
        {ConnectStage::Tunnel, "gw1"},             {ConnectStage::GatewayLogin, "gw1"},
        {ConnectStage::GatewayLogin, "gw2"},
        {ConnectStage::Tunnel, "gw2"},             {ConnectStage::Tunnel, "gw2"},
    };
    for (const auto& [stage, peer] : reports)
        channel->report_connect_stage(stage, peer);
    EXPECT_EQ(heard, (std::vector<std::string>{"portal portal.test", "gateway login gw1", "tunnel gw1",
                                               "gateway login gw2", "tunnel gw2"}));
    // The record keeps the four reports that the listener did not hear.
    EXPECT_EQ(channel->count_calls("report_connect_stage"), std::size(reports));
    // Without a listener the reports are only recorded.
    channel->set_stage_listener(nullptr);
    channel->report_connect_stage(ConnectStage::Portal, "portal.test");
    EXPECT_EQ(heard.size(), 5u);
}

TEST(MemoryVpnChannel, ScriptedFailureHitsOnlyTheNextCall) {
    auto channel = make_channel();
    TransportPair pair;
    // The failure is armed under the operation's name and used up by the next such call.
    channel->fail_next("associate_transport", PlatformError(kErrorAccessDenied, "refused"));
    try {
        channel->associate_transport(pair.transport, nullptr);
        FAIL();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), kErrorAccessDenied);
    }
    // The failed call must not leave the transport associated.
    EXPECT_FALSE(channel->associated_main_transport());
    channel->associate_transport(pair.transport, nullptr);
    EXPECT_EQ(channel->associated_main_transport(), pair.transport);
    // The call that failed is counted as well.
    EXPECT_EQ(channel->count_calls("associate_transport"), 2u);
}

TEST(MemoryVpnChannel, PromptsAreAnsweredAndRecorded) {
    // The script is used up one line per text input, over successive prompts: two lines for the
    // first prompt and the cancel for the second.
    auto channel = make_channel(ScriptedPromptSource::from_text("text alice\ntext s3cret\ncancel\n"));
    std::vector<PromptElement> prompt;
    PromptText title;
    title.text = "Please enter portal credential";
    title.emphasized = true;
    // The title is only shown and takes no line of the script, so alice goes to the element at
    // index 1.
    prompt.emplace_back(title);
    prompt.emplace_back(PromptTextInput{{"Username"}, "", false, ""});
    prompt.emplace_back(PromptTextInput{{"Password"}, "", true, ""});
    // The answers are written back into the elements of the vector passed in.
    channel->request_custom_prompt(prompt);
    EXPECT_EQ(std::get<PromptTextInput>(prompt[1]).text, "alice");
    EXPECT_EQ(std::get<PromptTextInput>(prompt[2]).text, "s3cret");

    std::vector<PromptElement> second{PromptTextInput{{"Code"}, "", true, ""}};
    try {
        channel->request_custom_prompt(second);
        FAIL() << "cancel expected";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), kErrorCancelled);
    }
    // The cancelled prompt is recorded too, hence two entries.
    auto shown = channel->prompts();
    ASSERT_EQ(shown.size(), 2u);
    ASSERT_EQ(shown[0].size(), 3u);
    EXPECT_TRUE(std::get<PromptText>(shown[0][0]).emphasized);
    EXPECT_TRUE(std::get<PromptTextInput>(shown[0][2]).is_text_hidden);
    // No prompt source: every prompt is cancelled.
    auto silent = make_channel();
    EXPECT_THROW(silent->request_custom_prompt(prompt), PlatformError);
}

// A certificate with fixed names, in which only the presence of a private key varies.
class TestCertificate : public ChannelCertificate {
public:
    explicit TestCertificate(bool key) : key_(key) {}
    std::string subject() const override { return "CN=user"; }
    std::string issuer() const override { return "CN=ca"; }
    bool has_private_key() const override { return key_; }

private:
    bool key_;
};

TEST(MemoryVpnChannel, CertificateCredentialNeedsAUsableKey) {
    auto channel = make_channel();
    auto usable = std::make_shared<TestCertificate>(true);
    // The certificate comes back in the credential as the same object, not as a copy.
    VpnCredential credential = channel->request_credentials(VpnCredentialType::UnProtectedCertificate,
                                                            false, false, usable);
    EXPECT_EQ(credential.certificate, usable);
    EXPECT_THROW(channel->request_credentials(VpnCredentialType::UnProtectedCertificate, false, false,
                                              std::make_shared<TestCertificate>(false)),
                 PlatformError);
    // A usable certificate does not help here: the credential type has to be a certificate type.
    EXPECT_THROW(channel->request_credentials(VpnCredentialType::UsernamePassword, false, false, usable),
                 PlatformError);
    // The last call was refused and still recorded, with its type and the subject of the
    // certificate.
    EXPECT_EQ(channel->calls().back().detail, "type 0, certificate CN=user");
}

TEST(MemoryVpnChannel, InterfaceQueuesCarryPackets) {
    auto channel = make_channel();
    // Buffers of 8 bytes make the nine-byte packet one byte too long, while the three-byte one
    // fits.
    auto pool = PacketBufferPool::create(8, 4);
    PacketBufferPtr buffer = pool->acquire();
    // An empty queue gives false at once instead of waiting for a packet.
    EXPECT_FALSE(channel->read_interface_packet(*buffer));
    const uint8_t small[] = {0x45, 1, 2};
    const uint8_t too_big[9] = {};
    // The oversized packet goes in first, so the read has to pass over it to reach the small one.
    channel->inject_interface_packet(too_big);
    channel->inject_interface_packet(small);
    pollfd ready{channel->interface_fd(), POLLIN, 0};
    // A timeout of 0 only looks: the descriptor is readable while packets are queued.
    EXPECT_EQ(poll(&ready, 1, 0), 1);
    ASSERT_TRUE(channel->read_interface_packet(*buffer)) << "the oversized packet is dropped";
    EXPECT_EQ(buffer->length(), 3u);
    // The single read used up both packets, so the descriptor must be quiet again; a poll loop
    // would otherwise spin on an empty queue.
    EXPECT_EQ(poll(&ready, 1, 0), 0);
    // The opposite direction has its own queue: the packet written here turns up among the
    // delivered ones and is not read back as input.
    channel->write_interface_packet(*buffer);
    EXPECT_TRUE(channel->wait_interface_packets(1, 0));
    auto delivered = channel->take_interface_packets();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], std::vector<uint8_t>(small, small + 3));
}

}  // namespace
