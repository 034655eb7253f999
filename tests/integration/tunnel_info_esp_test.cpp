// The tunnel-info exchange end to end: the portable ESP tunnel connects to
// the test gateway's ESP end on loopback, sends its tunnel-info request on
// the tunnel's socket, and applies the gateway's sealed answer; the gateway
// records what the request carried, and the tunnel's next keep-alive is
// answered at its new address.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "tunnel/CKovNATTunnelVPN.h"
#include "esp_tunnel_support.h"
#include "hex.h"
#include "kov_ipsec_keepalive.h"
#include "tunnel/kov_tunnel_info.h"
#include "log_capture.h"
#include "scoped_state_dir.h"
#include "test_support.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::EspKeys;
using kovtest::EspSuite;

constexpr char kHsKey[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
constexpr char kGatewayInside[] = "10.99.0.254";

using kovtest::unhex;

// The first datagram whose first four bytes are zero (ESP datagrams in
// between are opened and passed over); empty when none came before the
// safety deadline.
std::vector<uint8_t> receive_not_esp(CKovNATTunnelVPN& tunnel) {
    uint8_t buffer[kov_tunnel_info_max_size];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        timeval wait{1, 0};
        const int n = tunnel.Recv(buffer, sizeof buffer, &wait);
        if (n < 0)
            return {};
        if (n >= 4 && (buffer[0] | buffer[1] | buffer[2] | buffer[3]) == 0)
            return {buffer, buffer + n};
    }
    return {};
}

// True once the answer to an own keep-alive arrives.
bool keep_alive_answered(CKovNATTunnelVPN& tunnel) {
    if (tunnel.SendKeepAlive(KOV_KEEPALIVE_ORDINARY) <= 0)
        return false;
    uint8_t buffer[2048];
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        timeval wait{1, 0};
        const int n = tunnel.Recv(buffer, sizeof buffer, &wait);
        if (n < 0)
            return false;
        if (n >= 4 && (buffer[0] | buffer[1] | buffer[2] | buffer[3]) != 0 &&
            tunnel.Open(buffer, static_cast<uint32_t>(n)).IsKeepAliveAnswer())
            return true;
    }
    return false;
}

// The test gateway's options: its ESP end and, with tunnelInfo, its
// tunnel-info answer.
kovtest::VpnTestPeer::Options gateway_options(const EspSuite& suite, const EspKeys& keys, bool tunnelInfo,
                                              const std::string& report) {
    auto hex_of = [](const std::vector<uint8_t>& key) { return kovtest::hex(key.data(), key.size()); };
    kovtest::VpnTestPeer::Options o;
    o.modules = tunnelInfo ? "esp,tunnelinfo" : "esp";
    o.sets = {{"esp.c2s-spi", kovtest::spi_text(keys.c2s_spi)}, {"esp.s2c-spi", kovtest::spi_text(keys.s2c_spi)},
              {"esp.enc-algo", suite.enc}, {"esp.hmac-algo", suite.auth},
              {"esp.ekey-c2s", hex_of(keys.c2s_ekey)}, {"esp.ekey-s2c", hex_of(keys.s2c_ekey)},
              {"esp.akey-c2s", hex_of(keys.c2s_akey)}, {"esp.akey-s2c", hex_of(keys.s2c_akey)},
              {"esp.gw-address", kGatewayInside},
              {"tinfo.hs-key", kHsKey}, {"tinfo.ip-address", "10.99.0.7"},
              {"tinfo.in-tunnel-gw-ip", kGatewayInside}, {"tinfo.dns", "10.99.0.53,10.99.0.54"},
              {"tinfo.report", report}};
    return o;
}

// The control manager's configuration for the test gateway, with the
// load-balancing keys; the manager owns it.
CClientConfig* install_config(CControlManager& manager, CKovGateway& gateway, const EspSuite& suite,
                              const EspKeys& keys, int espPort) {
    auto owned = std::make_unique<CClientConfig>(nullptr, nullptr);
    CClientConfig* config = owned.get();
    kovtest::fill_ipsec(*config, suite, keys, static_cast<uint16_t>(espPort));
    config->m_strTunnelIPv4 = "10.99.0.2";
    config->m_strGwAddress = kGatewayInside;
    config->m_strRemoteHost = "127.0.0.1";
    config->m_gateway = &gateway;
    config->m_strEncHsKey = "enc-hs-key-text";
    config->m_strTunnelOpaque = "opaque-token-of-the-gateway";
    config->m_hsKey = unhex(kHsKey);
    delete manager.ReplaceConfig(owned.release());
    manager.m_preferredIp = "10.99.0.2";
    return config;
}

// The test gateway's ESP end on loopback, the control manager configured
// for it and a tunnel initialised against it; the manager lets go of the
// tunnel and is released when the run ends, also when a check failed.
struct TunnelInfoRun {
    // tunnelInfo: the gateway answers tunnel-info requests; loadBalanced:
    // the gateway is a load-balanced one, and the tunnel knows it.
    void Start(bool tunnelInfo, bool loadBalanced) {
        peer = std::make_unique<kovtest::VpnTestPeer>(gateway_options(suite, keys, tunnelInfo, dir.file("tinfo.json")));
        ASSERT_TRUE(peer->ok());
        espPort = std::stoi(peer->start_value("ESP-PORT"));
        manager = CControlManager::GetInstance();
        if (loadBalanced)
            gateway.m_bNlb = 1;
        config = install_config(*manager, gateway, suite, keys, espPort);
        tunnel = std::make_unique<CKovNATTunnelVPN>(nullptr);
        ASSERT_EQ(tunnel->Init("127.0.0.1", "alice", config), 0);
        if (loadBalanced)
            tunnel->m_gateway = &gateway;
        manager->ReplaceTunnel(tunnel.get());
    }

    int Connect() { return tunnel->Connect("127.0.0.1", static_cast<uint16_t>(espPort), nullptr, "", "", 5, 5, 20); }

    ~TunnelInfoRun() {
        if (manager == nullptr)
            return;
        manager->ReplaceTunnel(nullptr);
        if (tunnel)
            tunnel->Disconnect();
        tunnel.reset();
        CControlManager::ReleaseInstance();
    }

    kovtest::ScopedStateDir state;
    kovtest::TempDir dir;
    const EspSuite suite{"aes256gcm16", "null"};
    const EspKeys keys{suite};
    std::unique_ptr<kovtest::VpnTestPeer> peer;
    int espPort = 0;
    CControlManager* manager = nullptr;
    CKovGateway gateway{nullptr, "127.0.0.1"};
    CClientConfig* config = nullptr;
    std::unique_ptr<CKovNATTunnelVPN> tunnel;
};

TEST(TunnelInfoOverEsp, GatewayAnswersTheRequestAndTheAnswerIsApplied) {
    TunnelInfoRun run;
    ASSERT_NO_FATAL_FAILURE(run.Start(true, false));
    ASSERT_EQ(run.Connect(), 0);
    CKovNATTunnelVPN& tunnel = *run.tunnel;
    CClientConfig* config = run.config;

    ASSERT_GT(tunnel.SendTunnelRequest(), 0);
    std::vector<uint8_t> answer = receive_not_esp(tunnel);
    ASSERT_GE(answer.size(), kov_tunnel_info_header_size);
    run.manager->HandleTunnelResponse(answer.data(), answer.size());

    EXPECT_STREQ(config->m_strTunnelIPv4.c_str(), "10.99.0.7");
    ASSERT_EQ(config->m_dns.size(), 2u);
    EXPECT_STREQ(config->m_dns[1].c_str(), "10.99.0.54");
    EXPECT_STREQ(run.gateway.m_szPrivateIP.c_str(), kGatewayInside);
    in_addr expected{};
    inet_pton(AF_INET, "10.99.0.7", &expected);
    EXPECT_EQ(tunnel.m_clientIPv4, expected.s_addr);
    // The keep-alives go from the new address, and their answers come back to it.
    EXPECT_TRUE(keep_alive_answered(tunnel));

    cJSON* report = cJSON_Parse(kovtest::read_file(run.dir.file("tinfo.json")).c_str());
    ASSERT_NE(report, nullptr);
    const cJSON* request = cJSON_GetArrayItem(cJSON_GetObjectItem(report, "requests"), 0);
    ASSERT_NE(request, nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(request, "enc-hs-key")->valuestring, "enc-hs-key-text");
    EXPECT_STREQ(cJSON_GetObjectItem(request, "tunnel-opaque")->valuestring, "opaque-token-of-the-gateway");
    EXPECT_EQ(std::strlen(cJSON_GetObjectItem(request, "mark")->valuestring), 64u);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(request, "types")), 4);
    cJSON_Delete(report);
}

// A load-balanced gateway: the connect itself runs the exchange and applies
// the answer before its keep-alives; a gateway that never answers the
// request fails the connect after three tries.
TEST(TunnelInfoOverEsp, ConnectToALoadBalancedGatewayRunsTheExchange) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answered" : "never answered");
        TunnelInfoRun run;
        ASSERT_NO_FATAL_FAILURE(run.Start(answers, true));
        kovtest::LogCapture log;
        const int connected = run.Connect();
        if (answers) {
            EXPECT_EQ(connected, 0);
            EXPECT_STREQ(run.config->m_strTunnelIPv4.c_str(), "10.99.0.7");
            EXPECT_TRUE(log.contains("Tunnel response packet is received"));
        } else {
            EXPECT_EQ(connected, -1);
            EXPECT_STREQ(run.config->m_strTunnelIPv4.c_str(), "10.99.0.2");
            EXPECT_TRUE(log.contains("Tunnel response is lost"));
            EXPECT_TRUE(log.contains("Failed to handle NLB"));
        }
    }
}

}  // namespace
