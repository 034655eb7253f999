// The frame path's two threads: a driver thread queues frames while the
// driver-side thread sends them, the tunnel-side thread delivers what the
// monitor queues; each side keeps the order, and both threads stop.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "frame_tunnel.h"
#include "tunnel/kov_frame_path.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// Guards g_delivered, which put_packet fills while the test thread polls its size.
std::mutex g_lock;
std::vector<uint32_t> g_delivered;

// Reads the number back, high byte first, from the payload behind the 20-byte IPv4 and 8-byte UDP
// headers. Bytes 0, 0, 1, 2 give 1 << 8 | 2 = 258.
uint32_t number_of(const uint8_t* ip) {
    return static_cast<uint32_t>(ip[28]) << 24 | ip[29] << 16 | ip[30] << 8 | ip[31];
}

// Skips the 14-byte Ethernet header, because number_of counts its offsets from the start of the IP
// packet.
int put_packet(const unsigned char* frame, uint32_t, void*) {
    std::lock_guard lock(g_lock);
    g_delivered.push_back(number_of(frame + 14));
    return 0;
}

// Builds a UDP packet of 32 bytes: 20 of IPv4 header, 8 of UDP header and 4 holding n. The length
// fields, 32 and 12, must change with the payload size.
std::vector<uint8_t> numbered_packet(uint32_t n) {
    std::vector<uint8_t> ip = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 17, 0, 0, 10, 99, 0, 2, 10, 2, 2, 2,
                               0x10, 0, 0x20, 0, 0, 12, 0, 0};
    for (int i = 3; i >= 0; --i)
        ip.push_back(static_cast<uint8_t>(n >> (8 * i)));
    return ip;
}

TEST(FramePathThreads, BothSidesKeepOrderAndStop) {
    g_controlManager = new CControlManager();
    CClientConfig config(nullptr, nullptr);
    config.m_strTunnelIPv4 = "10.99.0.2";
    config.m_strRemoteHost = "192.0.2.10";
    {
        kovtest::FrameTunnel tunnel;
        ASSERT_EQ(tunnel.Init("gw.example", "alice", &config), 0);
        // Set before the threads start, so the first delivery already finds the callback and this
        // write races with none.
        tunnel.m_frames.registration.putPacket = &put_packet;
        ASSERT_TRUE(StartProcDrv(&tunnel));
        ASSERT_TRUE(StartProcTunnel(&tunnel));
        constexpr uint32_t kFrames = 2000;
        std::thread driver([&tunnel] {
            for (uint32_t n = 0; n < kFrames; ++n) {
                std::vector<uint8_t> frame(14, 0);
                frame[12] = 0x08;
                const std::vector<uint8_t> ip = numbered_packet(n);
                frame.insert(frame.end(), ip.begin(), ip.end());
                // A full queue drops; the driver offers the frame again.
                while (RecvFromDriver(&tunnel, frame.data(), static_cast<uint32_t>(frame.size())) != 0)
                    std::this_thread::yield();
            }
        });
        // Unlike the driver loop, this one offers each packet once. Drops are allowed here and
        // counted in m_recvDrops, so the later check adds them to the delivered packets to reach
        // 2000.
        for (uint32_t n = 0; n < kFrames; ++n) {
            const std::vector<uint8_t> ip = numbered_packet(n);
            ASSERT_EQ(SendDataToDriverQueue(&tunnel, ip.data(), static_cast<uint32_t>(ip.size()), KOV_ETHERTYPE_IPV4), 0);
        }
        driver.join();
        EXPECT_TRUE(kovtest::wait_until([&] { return tunnel.SentCount() == kFrames; }));
        EXPECT_TRUE(kovtest::wait_until([&] {
            std::lock_guard lock(g_lock);
            return g_delivered.size() + static_cast<size_t>(tunnel.m_recvDrops.load()) == kFrames;
        }));
        // Capturing starts before the stops, so that both quit lines fall into it.
        kovtest::LogCapture log;
        StopProcDrv(&tunnel);
        StopProcTunnel(&tunnel);
        EXPECT_TRUE(log.contains("ProcDrv quit"));
        EXPECT_TRUE(log.contains("ProcTunnel quit"));
        std::lock_guard lock(tunnel.sentLock);
        // Refused frames were offered again, so this side has no gaps: the packet at index n must
        // carry number n.
        for (uint32_t n = 0; n < kFrames; ++n)
            ASSERT_EQ(number_of(tunnel.sent[n].data()), n);
        std::lock_guard delivered(g_lock);
        // Drops may leave gaps here, so only a strict rise is required: 4 then 7 passes, while 7
        // then 7 or 7 then 4 fails.
        for (size_t i = 1; i < g_delivered.size(); ++i)
            ASSERT_LT(g_delivered[i - 1], g_delivered[i]);
    }
    CControlManager::ReleaseInstance();
}

}  // namespace
