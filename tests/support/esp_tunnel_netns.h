#pragma once
// The ESP tunnel over a GatewayNetwork: the test gateway's ESP end in the
// gateway's namespace, and the client in-process in the client's (plug-in,
// control manager, TUN channel and the host's packet loop).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "service/win10/CControlManagerWin10.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/CKovNetSetup.h"
#include "tunnel/win10/CKovNATTunnelVpnWin10.h"
#include "TirnelImpl.h"
#include "esp_tunnel_support.h"
#include "gateway_network.h"
#include "kovplatform/packet_loop.h"
#include "kovplatform/tun_vpn_channel.h"
#include "test_support.h"
#include "thread_count.h"
#include "tirnel_test_channel.h"
#include "vpn_test_peer.h"

namespace kovtest {

constexpr char kGatewayOuter[] = "10.200.1.2";  // GatewayNetwork's gateway_outer
constexpr char kClientInside[] = "10.99.0.2";
constexpr char kGatewayInside[] = "10.99.0.1";      // the gateway namespace's TUN address
constexpr char kGatewayKeepAlive[] = "10.99.0.254";  // the in-tunnel address the ESP end answers
constexpr char kClientInterface[] = "tirnelesp0";

// The test gateway with only its ESP end, in the gateway's namespace, with
// the keys of the pair (suite.enc as the configuration answer names it); it
// watches the gateway's end of the link for anything that is not ESP.
// silent: it never answers.
inline VpnTestPeer::Options esp_end_options(const HeldNetworkNamespace& gateway, const EspSuite& suite,
                                            const EspKeys& keys, const std::string& report, bool silent) {
    auto hex_of = [](const std::vector<uint8_t>& key) { return hex(key.data(), key.size()); };
    VpnTestPeer::Options o;
    o.address = kGatewayOuter;
    o.modules = "esp";
    o.command_prefix = gateway.enter();
    o.sets = {{"esp.c2s-spi", spi_text(keys.c2s_spi)},
              {"esp.s2c-spi", spi_text(keys.s2c_spi)},
              {"esp.enc-algo", suite.enc},
              {"esp.hmac-algo", suite.auth},
              {"esp.ekey-c2s", hex_of(keys.c2s_ekey)},
              {"esp.ekey-s2c", hex_of(keys.s2c_ekey)},
              {"esp.akey-c2s", hex_of(keys.c2s_akey)},
              {"esp.akey-s2c", hex_of(keys.s2c_akey)},
              {"esp.tun", "kovgw0"},
              {"esp.tun-address", std::string(kGatewayInside) + "/24"},
              {"esp.gw-address", kGatewayKeepAlive},
              {"esp.watch", "kv1"},
              {"esp.report", report},
              {"esp.silent", silent ? "on" : "off"}};
    return o;
}

// The configuration answer: address, routes (with an exclusion), DNS, MTU
// and the IPsec section.
inline std::string esp_tunnel_answer(const EspSuite& suite, const EspKeys& keys, uint16_t esp_port) {
    return std::string("<response status=\"success\"><ip-address>") + kClientInside +
           "</ip-address><netmask>255.255.255.255</netmask><gw-address>" + kGatewayKeepAlive +
           "</gw-address><mtu>1300</mtu><dns><member>10.99.0.53</member></dns>"
           "<access-routes><member>10.99.0.0/24</member><member>10.98.0.0/16</member></access-routes>"
           "<exclude-access-routes><member>10.98.7.0/24</member></exclude-access-routes>" +
           ipsec_answer(suite, keys, esp_port) + "</response>";
}

// The platform's control manager whose IPsec tunnels wait the given time for
// the answer to each keep-alive of their connect.
class PatientControlManager final : public CControlManagerWin10 {
public:
    explicit PatientControlManager(int connect_wait_ms) : connect_wait_ms_(connect_wait_ms) {}
    CKovMSVpn* CreateIPSecTunnel() override {
        CKovMSVpn* tunnel = CControlManagerWin10::CreateIPSecTunnel();
        if (auto* esp = dynamic_cast<CKovNATTunnelVpnWin10*>(tunnel))
            esp->SetConnectWait(connect_wait_ms_);
        return tunnel;
    }

private:
    const int connect_wait_ms_;
};

// The client in-process: TUN channel, plug-in holding it, control manager
// with the configuration of an answer (the manager owns it, as after a
// gateway's answer), and the host's packet loop. The destructor takes it
// all down in reverse order.
class EspTunnelClient {
public:
    EspTunnelClient() = default;
    ~EspTunnelClient() { Stop(); }
    EspTunnelClient(const EspTunnelClient&) = delete;
    EspTunnelClient& operator=(const EspTunnelClient&) = delete;

    // ipsec_connect_wait_ms: how long an IPsec tunnel's connect waits for
    // the answer to each keep-alive (0: the client's own time).
    void Start(const std::string& answer, int keep_alive_interval_ms = 500, int ipsec_connect_wait_ms = 0) {
        kovplatform::VpnChannel::Options options;
        options.configuration = std::make_shared<kovplatform::VpnChannelConfiguration>();
        kovplatform::TunVpnChannel::TunOptions tun;
        tun.interface_name = kClientInterface;
        tun.use_resolvectl = false;
        tun.diagnostic_log = [](std::string_view) {};
        channel_ = std::make_shared<kovplatform::TunVpnChannel>(options, tun);
        plugin_ = std::make_shared<TirnelImpl>();
        hold_channel(*plugin_, channel_);
        if (g_controlManager)
            CControlManager::ReleaseInstance();
        g_controlManager = ipsec_connect_wait_ms > 0 ? new PatientControlManager(ipsec_connect_wait_ms)
                                                     : new CControlManagerWin10();
        g_controlManager->SetAgentSink(plugin_.get());
        g_controlManager->netSetup = new CKovNetSetup(nullptr);
        auto config = std::make_unique<CClientConfig>(nullptr, nullptr);
        ASSERT_EQ(config->SetConfig(nullptr, 0, kGatewayOuter, "", false, 443, nullptr, "portal", answer.c_str(),
                                    nullptr),
                  0);
        delete g_controlManager->ReplaceConfig(config.release());
        kovplatform::PacketLoopOptions loop;
        loop.keep_alive_interval_ms = keep_alive_interval_ms;
        loop.workers = 0;  // as the host runs it: several workers a direction
        loop_ = std::make_unique<kovplatform::PacketLoop>(channel_, plugin_, loop);
        loop_->start();
    }

    // The IPsec tunnel made, made current and started, as the control
    // manager's connect does it, without falling back to another kind.
    int StartIpsecTunnel() {
        CKovMSVpn* tunnel = g_controlManager->CreateIPSecTunnel();
        if (!tunnel)
            return -2;
        g_controlManager->ReplaceTunnel(tunnel);
        if (tunnel->Init(kGatewayOuter, "alice", g_controlManager->clientConfig) != 0)
            return -3;
        return tunnel->Start();
    }

    // Packet loop, tunnel, control manager and channel, in that order.
    void Stop() {
        loop_.reset();
        if (g_controlManager) {
            g_controlManager->DisconnectVPN();
            g_controlManager->SetAgentSink(nullptr);
            CControlManager::ReleaseInstance();
        }
        if (channel_)
            channel_->stop();
    }

    // Everything let go of (the TUN interface goes with the channel).
    void Release() {
        Stop();
        plugin_.reset();
        channel_.reset();
    }

    kovplatform::TunVpnChannel& channel() { return *channel_; }
    TirnelImpl& plugin() { return *plugin_; }
    kovplatform::PacketLoop* loop() { return loop_.get(); }
    void StopLoop() { loop_.reset(); }

private:
    std::shared_ptr<kovplatform::TunVpnChannel> channel_;
    std::shared_ptr<TirnelImpl> plugin_;
    std::unique_ptr<kovplatform::PacketLoop> loop_;
};

// The process's open descriptors, from /proc.
inline int open_descriptor_count() {
    DIR* folder = opendir("/proc/self/fd");
    if (!folder)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(folder))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(folder);
    return count - 1;  // the folder's own descriptor
}

}  // namespace kovtest
