// Connect, Disconnect and the packet calls from several threads at once, as
// the host's threads make them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "TirnelImpl.h"
#include "kovplatform/state_dir.h"
#include "scripted_tunnel.h"
#include "test_support.h"
#include "tirnel_test_channel.h"
#include "scoped_state_dir.h"

using namespace kovplatform;

namespace {

// The portal stage stands in for the service and reports success.
class QuickPlugIn : public TirnelImpl {
protected:
    int LoginPortal() override {
        SetVpnStatus(1, "");
        return 0;
    }
};

TEST(TirnelRace, ConnectDisconnectAndPacketCalls) {
    kovtest::ScopedStateDir dir;
    QuickPlugIn plugin;
    auto channel = kovtest::make_channel({std::vector<std::string>{"portal.example"}, std::nullopt, ""});
    std::atomic<bool> stop{false};
    std::vector<std::thread> packet_threads;
    auto start_packet_threads = [&] {
      // The flag is still true from the last stop when the threads are started a second time;
      // without this reset they would end at once and the replacements below would meet no
      // traffic.
      stop.store(false);
      for (int t = 0; t < 3; ++t) {
        packet_threads.emplace_back([&] {
            while (!stop.load()) {
                PacketBufferList packets, encapsulated, decapsulated, control;
                PacketBufferPtr packet = channel->get_receive_packet_buffer();
                // 0x45 as the first byte reads as IPv4 with a 20-byte header. The same bytes go to
                // both directions and no result is checked: the calls are here to overlap with the
                // connects.
                std::vector<uint8_t> bytes(64, 0x45);
                packet->assign(bytes);
                packets.append(std::move(packet));
                plugin.Encapsulate(*channel, packets, encapsulated);
                PacketBufferPtr received = channel->get_receive_packet_buffer();
                received->assign(bytes);
                plugin.Decapsulate(*channel, *received, decapsulated, control);
                PacketBufferPtr keep_alive;
                plugin.GetKeepAlivePayload(*channel, keep_alive);
            }
        });
      }
    };
    auto stop_packet_threads = [&] {
        stop.store(true);
        for (std::thread& thread : packet_threads)
            thread.join();
        // Joined threads must leave the list, or the second stop would join them again, which
        // throws.
        packet_threads.clear();
    };
    start_packet_threads();
    for (int round = 0; round < 10; ++round) {
        std::thread connector([&] {
            try {
                // An exception that left the thread's function would end the whole process, so the
                // refusal is caught inside the thread.
                plugin.Connect(channel);
            } catch (const PlatformError&) {
                // refused while a Disconnect runs
            }
        });
        std::thread disconnector([&] { plugin.Disconnect(channel); });
        connector.join();
        disconnector.join();
        // Either thread may have finished last, so a connect can have outlived the racing
        // disconnect; this call starts the next round from a disconnected state.
        plugin.Disconnect(channel);
    }
    stop_packet_threads();
    {
        // A tunnel the service replaces while the packet calls run.
        kovtest::ScriptedTunnelScope tunnel;
        // Started after the scope has put its tunnel in place and stopped before the scope ends,
        // so the packet calls run only within its lifetime.
        start_packet_threads();
        for (int i = 0; i < 50; ++i) {
            // The old tunnel comes back to the caller and is deleted while the packet threads go
            // on, so a call still inside it would touch freed memory.
            delete g_controlManager->ReplaceTunnel(new kovtest::ScriptedTunnel());
        }
        stop_packet_threads();
    }
}

}  // namespace
