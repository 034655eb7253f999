#pragma once
// Tunnel configurations for the ESP tunnel's tests: the IPsec section of a
// gateway's configuration answer for one algorithm pair, and the keys the
// gateway's side uses for it.
#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "tunnel/CClientConfig.h"
#include "esp_test_support.h"
#include "hex.h"

namespace kovtest {

inline std::string spi_text(uint32_t spi) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", spi);
    return text;
}

// Fills the IPsec members of a configuration as the answer would.
inline void fill_ipsec(CClientConfig& config, const EspSuite& suite, const EspKeys& keys, uint16_t port = 4501) {
    config.m_udpPort = port;
    config.m_bIPSec = true;
    config.m_strEncAlgo = suite.enc;
    config.m_strHmacAlgo = suite.auth;
    config.m_strC2sSpi = spi_text(keys.c2s_spi).c_str();
    config.m_strS2cSpi = spi_text(keys.s2c_spi).c_str();
    auto set = [](KovEspKeyText& out, const std::vector<uint8_t>& key) {
        out.val = hex(key.data(), key.size()).c_str();
        out.bits = static_cast<uint32_t>(key.size() * 8);
    };
    set(config.m_ekeyC2s, keys.c2s_ekey);
    set(config.m_ekeyS2c, keys.s2c_ekey);
    set(config.m_akeyC2s, keys.c2s_akey);
    set(config.m_akeyS2c, keys.s2c_akey);
}

// The "<ipsec>" element of a configuration answer for the pair.
inline std::string ipsec_answer(const EspSuite& suite, const EspKeys& keys, uint16_t port) {
    auto key = [](const char* name, const std::vector<uint8_t>& bytes) {
        return "<" + std::string(name) + "><bits>" + std::to_string(bytes.size() * 8) + "</bits><val>" +
               hex(bytes.data(), bytes.size()) + "</val></" + name + ">";
    };
    return "<ipsec><udp-port>" + std::to_string(port) + "</udp-port><ipsec-mode>esp-tunnel</ipsec-mode><enc-algo>" +
           suite.enc + "</enc-algo><hmac-algo>" + suite.auth + "</hmac-algo><c2s-spi>" + spi_text(keys.c2s_spi) +
           "</c2s-spi><s2c-spi>" + spi_text(keys.s2c_spi) + "</s2c-spi>" + key("akey-s2c", keys.s2c_akey) +
           key("ekey-s2c", keys.s2c_ekey) + key("akey-c2s", keys.c2s_akey) + key("ekey-c2s", keys.c2s_ekey) +
           "</ipsec>";
}

}  // namespace kovtest
