// What the ESP tunnel takes from outside: datagrams from the network on the
// platform's receive path, and the IPsec texts of a gateway's configuration
// answer. The first byte picks the mode:
//   0: the bytes as a received datagram (hostile: they never authenticate);
//   1: the bytes as the plain text of an authentic datagram (the gateway's
//      own association seals them), which reaches the trailer checks, the
//      keep-alive inspection and the copy into the channel's buffer;
//   2: the bytes as SPI and key texts of the configuration.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/win10/CKovNATTunnelVpnWin10.h"
#include "kov_log.h"
#include "kovplatform/memory_vpn_channel.h"

namespace {

const char kKey[] = "00112233445566778899aabbccddeeff00112233";

struct Tunnel {
    CClientConfig config{nullptr, nullptr};
    std::unique_ptr<CKovNATTunnelVpnWin10> tunnel;
    kov_ipsec_sa gateway;
    std::shared_ptr<kovplatform::MemoryVpnChannel> channel;

    Tunnel() {
        kov_debug_level = 0;
        config.m_strTunnelIPv4 = "10.0.0.1";
        config.m_strGwAddress = "10.0.0.254";
        config.m_strRemoteHost = "192.0.2.1";
        config.m_udpPort = 4501;
        config.m_strEncAlgo = "null";
        config.m_strHmacAlgo = "sha1";
        config.m_strC2sSpi = "0x1000";
        config.m_strS2cSpi = "0x2000";
        for (KovEspKeyText* key : {&config.m_akeyC2s, &config.m_akeyS2c}) {
            key->val = kKey;
            key->bits = 160;
        }
        config.m_ekeyC2s.bits = config.m_ekeyS2c.bits = 0;
        tunnel = std::make_unique<CKovNATTunnelVpnWin10>(nullptr);
        if (tunnel->Init("192.0.2.1", "fuzz", &config) != 0 || tunnel->init_ipsec() != 0)
            abort();
        // The gateway's side: seals with the tunnel's inbound SPI and key.
        std::vector<uint8_t> akey(20);
        for (size_t i = 0; i < akey.size(); ++i)
            akey[i] = static_cast<uint8_t>(std::stoul(std::string(kKey + 2 * i, 2), nullptr, 16));
        kov_ipsec_sa_init(&gateway, htonl(0x2000), htonl(0x1000), 0);
        kov_esp_encap_set_cipher_key(&gateway.out, KOV_ENC_NULL, nullptr, 0, 1);
        kov_esp_encap_set_auth_key(&gateway.out, KOV_AUTH_SHA1, akey.data(), akey.size());
        kovplatform::VpnChannel::Options options;
        channel = std::make_shared<kovplatform::MemoryVpnChannel>(options);
    }

    void receive(const uint8_t* bytes, size_t size) {
        kovplatform::PacketBufferPtr received = channel->get_receive_packet_buffer();
        size = std::min(size, received->capacity());
        std::memcpy(received->data(), bytes, size);
        received->set_length(size);
        kovplatform::PacketBufferList decapsulated, control;
        tunnel->Decapsulate(*channel, *received, decapsulated, control);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tunnel t;
    if (size < 1)
        return 0;
    const uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        t.receive(data, size);
    } else if (mode == 1) {
        std::vector<uint8_t> esp(size + 64);
        uint32_t length = 0;
        if (kov_ipsec_esp_encap(&t.gateway, esp.data(), esp.size(), &length, data, static_cast<uint32_t>(size),
                                size > 0 && (data[0] >> 4) == 6) == 0)
            t.receive(esp.data(), length);
    } else {
        // Texts split at NUL bytes: c2s SPI, s2c SPI, then the four keys.
        std::vector<std::string> texts(6);
        size_t field = 0;
        for (size_t i = 0; i < size && field < texts.size(); ++i) {
            if (data[i] == 0)
                ++field;
            else
                texts[field] += static_cast<char>(data[i]);
        }
        CClientConfig config(nullptr, nullptr);
        config.m_udpPort = 4501;
        config.m_strEncAlgo = "aes128";
        config.m_strHmacAlgo = "sha1";
        config.m_strC2sSpi = texts[0].c_str();
        config.m_strS2cSpi = texts[1].c_str();
        KovEspKeyText* keys[] = {&config.m_ekeyC2s, &config.m_ekeyS2c, &config.m_akeyC2s, &config.m_akeyS2c};
        for (size_t i = 0; i < 4; ++i) {
            keys[i]->val = texts[2 + i].c_str();
            keys[i]->bits = static_cast<uint32_t>(texts[2 + i].size() * 4);
        }
        CKovNATTunnelVpnWin10 tunnel(nullptr);
        if (tunnel.SetConfig_priv(&config) == 0)
            tunnel.init_ipsec();
    }
    return 0;
}
