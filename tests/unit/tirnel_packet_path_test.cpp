/*
 * Drives the plug-in's packet calls through an in-memory channel: packets go into Encapsulate, one
 * of the results is fed back to Decapsulate, and the lists, lengths and bytes are compared.
 * Whether there is a tunnel depends on a ScriptedTunnelScope, which is declared before the plug-in
 * and so outlives it. The last test leaves packets aside and checks how a transport is held and
 * how a start is refused.
 */
#include <gtest/gtest.h>

#include <vector>

#include "TirnelImpl.h"
#include "log_capture.h"
#include "scripted_tunnel.h"
#include "tirnel_test_channel.h"

using namespace kovplatform;

namespace {

// Every byte is the tag except byte 0, which carries the version in its high nibble: version 4
// gives 0x40, 6 gives 0x60. Tests therefore recognise a packet by byte 1. The length check keeps
// an empty packet from writing to bytes[0].
PacketBufferPtr packet_of(VpnChannel& channel, size_t length, uint8_t version, uint8_t tag) {
    PacketBufferPtr packet = channel.get_receive_packet_buffer();
    std::vector<uint8_t> bytes(length, tag);
    if (length)
        bytes[0] = static_cast<uint8_t>(version << 4);
    packet->assign(bytes);
    return packet;
}

TEST(PacketPath, NoTunnelDropsEverythingAndCreatesNoControlManager) {
    TirnelImpl plugin;
    auto channel = kovtest::make_channel({});
    PacketBufferList packets, encapsulated, decapsulated, control;
    for (uint8_t i = 0; i < 3; ++i)
        packets.append(packet_of(*channel, 60, 4, i));
    plugin.Encapsulate(*channel, packets, encapsulated);
    // The input list is emptied even though nothing is sent, so dropped packets do not stay with
    // the caller.
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(encapsulated.empty());
    PacketBufferPtr received = packet_of(*channel, 80, 4, 9);
    plugin.Decapsulate(*channel, *received, decapsulated, control);
    EXPECT_TRUE(decapsulated.empty() && control.empty());
    PacketBufferPtr keep_alive;
    plugin.GetKeepAlivePayload(*channel, keep_alive);
    EXPECT_EQ(keep_alive, nullptr);
    // The manager is a global, so this also needs every earlier test in the process to have left
    // it null.
    EXPECT_EQ(g_controlManager, nullptr);
}

TEST(PacketPath, TunnelKeepsOrderDropsShortAndOversizedPackets) {
    kovtest::ScriptedTunnelScope tunnel;
    TirnelImpl plugin;
    auto channel = kovtest::make_channel({});
    // The largest packet that still fits: with the header added it reaches kPacketBufferCapacity
    // exactly.
    const size_t fits = kPacketBufferCapacity - kovtest::ScriptedTunnel::kHeader;
    PacketBufferList packets, encapsulated;
    packets.append(packet_of(*channel, 60, 4, 1));
    packets.append(packet_of(*channel, 19, 4, 2));       // shorter than an IPv4 header
    packets.append(packet_of(*channel, 100, 6, 3));
    packets.append(packet_of(*channel, 30, 6, 4));       // shorter than an IPv6 header
    packets.append(packet_of(*channel, fits, 4, 5));     // exactly fills the send buffer
    packets.append(packet_of(*channel, fits + 1, 4, 6)); // one byte too many
    plugin.Encapsulate(*channel, packets, encapsulated);
    ASSERT_EQ(encapsulated.size(), 3u);
    // Dropped packets leave the input list too. Of the tags 1 to 6 only 1, 3 and 5 stay, in the
    // order they were given.
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets.at(0)->data()[1], 1);
    EXPECT_EQ(packets.at(1)->data()[1], 3);
    EXPECT_EQ(packets.at(2)->data()[1], 5);
    EXPECT_EQ(encapsulated.at(0)->length(), 60u + 16);
    // Byte 4 follows the inner packet's IP version: 0x08 for version 4, 0x86 for version 6.
    EXPECT_EQ(encapsulated.at(0)->data()[4], 0x08);
    EXPECT_EQ(encapsulated.at(1)->data()[4], 0x86);
    EXPECT_EQ(encapsulated.at(2)->length(), kPacketBufferCapacity);

    PacketBufferList decapsulated, control;
    // Entry 1 is the IPv6 packet of 100 bytes, so taking the header off must give 100 again.
    plugin.Decapsulate(*channel, *encapsulated.at(1), decapsulated, control);
    ASSERT_EQ(decapsulated.size(), 1u);
    EXPECT_EQ(decapsulated.at(0)->length(), 100u);
    PacketBufferPtr keep_alive;
    plugin.GetKeepAlivePayload(*channel, keep_alive);
    ASSERT_NE(keep_alive, nullptr);
    EXPECT_EQ(keep_alive->length(), 16u);
}

TEST(PacketPath, PacketBytesNeverReachTheLog) {
    kovtest::ScriptedTunnelScope tunnel;
    TirnelImpl plugin;
    auto channel = kovtest::make_channel({});
    kovtest::LogCapture log(7);  // the most detailed level
    PacketBufferList packets, encapsulated, decapsulated, control;
    packets.append(packet_of(*channel, 60, 4, 0xA5));
    plugin.Encapsulate(*channel, packets, encapsulated);
    ASSERT_EQ(encapsulated.size(), 1u);
    plugin.Decapsulate(*channel, *encapsulated.at(0), decapsulated, control);
    ASSERT_EQ(decapsulated.size(), 1u);
    EXPECT_TRUE(log.contains("Encapsulate package with size 60"));  // the capture works at this level
    // Lower-case hex, upper-case hex and the raw bytes; four in a row, so that a single a5
    // elsewhere in the log does not match.
    for (const char* bytes : {"a5 a5 a5 a5", "A5 A5 A5 A5", "\xa5\xa5\xa5\xa5"})
        EXPECT_FALSE(log.contains(bytes)) << bytes;
}

TEST(PacketPath, TransportAndStartOfTheChannel) {
    TirnelImpl plugin;
    auto channel = kovtest::make_channel({});
    // PrepareTunnelTransport is given no channel, so the plug-in must hold one before the call.
    kovtest::hold_channel(plugin, channel);
    auto transport = std::make_shared<SocketTransport>(TransportKind::Datagram);  // not connected yet
    EXPECT_TRUE(plugin.PrepareTunnelTransport(transport, nullptr));
    EXPECT_TRUE(plugin.HasTunnelTransport());
    EXPECT_EQ(channel->associated_main_transport(), transport);
    channel->fail_next("associate_transport", PlatformError(kErrorAccessDenied, "refused"));
    auto other = std::make_shared<SocketTransport>(TransportKind::Stream);
    EXPECT_FALSE(plugin.PrepareTunnelTransport(other, nullptr));
    // A false result does not mean that nothing changed: the new transport has already replaced
    // the first.
    EXPECT_EQ(plugin.GetTunnelTransport(), other);  // held all the same
    // Not connected: the channel refuses the start.
    EXPECT_FALSE(plugin.StartTunnelTransport(std::vector<std::string>{"10.1.0.2"}, std::nullopt, std::nullopt, {},
                                             std::nullopt, 1500));
}

}  // namespace
