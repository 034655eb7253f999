#pragma once
// The tests' tunnel, which encrypts nothing. Made by a scripted control
// manager for the tunnel life (Init and Start give what the script says,
// Start marks the tunnel connected, and every call is counted in a record
// that outlives the tunnel), or alone, connected from the start, as the
// current tunnel of a platform control manager that the test makes and
// never starts (ScriptedTunnelScope).
// On the packet side the tunnel puts a 16-byte header in front of each
// packet (a mark, then the packet's ethertype), takes it off on the way in,
// and counts a packet handed to it while it is not connected: the plug-in
// must never do that.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/CControlManager.h"
#include "service/win10/CControlManagerWin10.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/win10/VpnPacketHandlerWin10.h"

namespace kovtest {

// What happened to the tunnels of one kind.
struct TunnelRecord {
    std::atomic<int> made{0};
    std::atomic<int> inits{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<int> deleted{0};
    std::atomic<int> packets_while_not_connected{0};
    std::mutex lock;
    std::string server;  // of the last Init
    std::string user;
    void* config = nullptr;
};

class ScriptedTunnel final : public CKovMSVpn, public VpnPacketHandlerWin10 {
public:
    static constexpr uint32_t kHeader = 16;
    static constexpr uint8_t kMark[4] = {0x7E, 0x57, 0x70, 0x0D};

    ScriptedTunnel(TunnelRecord& record, int init_result, int start_result)
        : CKovMSVpn(nullptr), record_(record), init_result_(init_result), start_result_(start_result) {
        ++record_.made;
    }
    // Connected from the start, its calls counted in a record of its own:
    // the plug-in passes packets only to a connected tunnel.
    ScriptedTunnel()
        : CKovMSVpn(nullptr), own_record_(std::make_unique<TunnelRecord>()), record_(*own_record_), init_result_(0),
          start_result_(0) {
        ++record_.made;
        m_connected = 1;
    }
    ~ScriptedTunnel() override { ++record_.deleted; }

    int Init(const char* server, const char* user, CClientConfig* config) override {
        ++record_.inits;
        std::lock_guard guard(record_.lock);
        record_.server = server ? server : "";
        record_.user = user ? user : "";
        record_.config = config;
        return init_result_;
    }
    int Start() override {
        ++record_.starts;
        if (start_result_ >= 0)
            m_connected = 1;
        return start_result_;
    }
    int Stop() override {
        ++record_.stops;
        return CKovMSVpn::Stop();
    }

    uint32_t GetHeaderLength() const override { return kHeader; }
    int EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length, uint8_t* buffer,
                      uint32_t capacity, bool ipv6) override {
        if (!IsConnected())
            ++record_.packets_while_not_connected;
        if (packet != buffer + kHeader || length + kHeader > capacity)
            return -1;
        std::memset(buffer, 0, kHeader);
        std::memcpy(buffer, kMark, sizeof kMark);
        buffer[4] = ipv6 ? 0x86 : 0x08, buffer[5] = ipv6 ? 0xDD : 0x00;
        *frame = buffer;
        *frame_length = length + kHeader;
        return 0;
    }
    void Decapsulate(kovplatform::VpnChannel& channel, kovplatform::PacketBuffer& received,
                     kovplatform::PacketBufferList& decapsulated, kovplatform::PacketBufferList&) override {
        if (received.length() <= kHeader)
            return;
        kovplatform::PacketBufferPtr packet = channel.get_receive_packet_buffer();
        packet->assign(received.bytes().subspan(kHeader));
        decapsulated.append(std::move(packet));
    }
    void GetKeepAlivePayload(kovplatform::VpnChannel& channel, kovplatform::PacketBufferPtr& keep_alive) override {
        keep_alive = channel.get_send_packet_buffer();
        std::memset(keep_alive->data(), 0, kHeader);
        std::memcpy(keep_alive->data(), kMark, sizeof kMark);
        keep_alive->set_length(kHeader);
    }

    // The frame carries the tunnel's header (it did not leave in clear).
    static bool IsTunnelFrame(std::span<const uint8_t> frame) {
        return frame.size() >= kHeader && std::memcmp(frame.data(), kMark, sizeof kMark) == 0;
    }

private:
    std::unique_ptr<TunnelRecord> own_record_;  // of a tunnel made alone
    TunnelRecord& record_;
    int init_result_;
    int start_result_;
};

// The platform's control manager whose tunnel factories make scripted
// tunnels. A kind whose factory is switched off gives null, as a kind that
// does not exist.
class ScriptedControlManager : public CControlManagerWin10 {
public:
    struct Script {
        bool available = true;
        int init_result = 0;
        int start_result = 0;
    };
    Script ipsec, ssl;
    TunnelRecord ipsec_record, ssl_record;

    CKovMSVpn* CreateIPSecTunnel() override { return Make(ipsec, ipsec_record); }
    CKovMSVpn* CreateSSLTunnel() override { return Make(ssl, ssl_record); }

private:
    static CKovMSVpn* Make(const Script& script, TunnelRecord& record) {
        if (!script.available)
            return nullptr;
        return new ScriptedTunnel(record, script.init_result, script.start_result);
    }
};

// Makes a platform control manager with a connected tunnel; removes both.
class ScriptedTunnelScope {
public:
    ScriptedTunnelScope() {
        g_controlManager = new CControlManagerWin10();
        g_controlManager->ReplaceTunnel(new ScriptedTunnel());
    }
    ~ScriptedTunnelScope() {
        if (g_controlManager)
            g_controlManager->DisconnectVPN();
        if (g_controlManager)
            CControlManager::ReleaseInstance();
    }
    ScriptedTunnelScope(const ScriptedTunnelScope&) = delete;
    ScriptedTunnelScope& operator=(const ScriptedTunnelScope&) = delete;
};

}  // namespace kovtest
