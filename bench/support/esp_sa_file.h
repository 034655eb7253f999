#pragma once
// The ESP association the test gateway wrote for its answer
// (--set gateway.sa-file=PATH): read from the JSON file and keyed into the
// ESP engine as the gateway's side (it opens "c2s" and seals "s2c").
#include <arpa/inet.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kov_ipsec_esp.h"

namespace kovbench {

struct EspSaFile {
    std::string enc, hmac;  // the engine's names ("aes128gcm16", "sha1")
    uint32_t c2s_spi = 0, s2c_spi = 0;
    std::vector<uint8_t> ekey_c2s, ekey_s2c, akey_c2s, akey_s2c;
    std::string gateway_address, client_address, tunnel_address;
    uint16_t gateway_port = 0;
};

namespace sa_file_detail {

inline std::optional<std::vector<uint8_t>> from_hex(const std::string& text) {
    if (text.size() % 2 != 0)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1 || !isxdigit(text[i]) || !isxdigit(text[i + 1]))
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

// The engine's name of an encryption algorithm as the answer names it.
inline std::string engine_enc(const std::string& name) {
    static const std::pair<const char*, const char*> names[] = {{"aes-128-cbc", "aes128"},
                                                                {"aes-256-cbc", "aes256"},
                                                                {"aes-128-gcm", "aes128gcm16"},
                                                                {"aes-256-gcm", "aes256gcm16"}};
    for (const auto& [answer, engine] : names)
        if (name == answer)
            return engine;
    return name;
}

}  // namespace sa_file_detail

// The file's association; empty, with why in *error, when the file is
// missing, malformed or names what the engine cannot key.
inline std::optional<EspSaFile> read_esp_sa_file(const std::string& path, std::string* error) {
    using namespace sa_file_detail;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json(cJSON_Parse(text.str().c_str()), cJSON_Delete);
    auto fail = [&](const std::string& why) {
        *error = path + ": " + why;
        return std::nullopt;
    };
    if (!cJSON_IsObject(json.get()))
        return fail("not a JSON object");
    auto string_of = [&](const char* name) -> std::optional<std::string> {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(json.get(), name);
        if (!cJSON_IsString(item))
            return std::nullopt;
        return std::string(item->valuestring);
    };
    EspSaFile sa;
    const char* texts[] = {"enc-algo", "hmac-algo", "c2s-spi", "s2c-spi", "gateway-address", "client-address",
                           "tunnel-address"};
    std::string values[std::size(texts)];
    for (size_t i = 0; i < std::size(texts); ++i) {
        std::optional<std::string> value = string_of(texts[i]);
        if (!value)
            return fail(std::string("no text \"") + texts[i] + "\"");
        values[i] = *value;
    }
    sa.enc = engine_enc(values[0]);
    sa.hmac = values[1];
    sa.gateway_address = values[4];
    sa.client_address = values[5];
    sa.tunnel_address = values[6];
    for (auto [text, spi] : {std::pair{&values[2], &sa.c2s_spi}, std::pair{&values[3], &sa.s2c_spi}}) {
        std::optional<std::vector<uint8_t>> bytes = from_hex(*text);
        if (!bytes || bytes->size() != 4)
            return fail("an SPI is not 8 hexadecimal digits: " + *text);
        *spi = static_cast<uint32_t>((*bytes)[0]) << 24 | (*bytes)[1] << 16 | (*bytes)[2] << 8 | (*bytes)[3];
    }
    const std::pair<const char*, std::vector<uint8_t>*> keys[] = {
        {"ekey-c2s", &sa.ekey_c2s}, {"ekey-s2c", &sa.ekey_s2c}, {"akey-c2s", &sa.akey_c2s}, {"akey-s2c", &sa.akey_s2c}};
    for (const auto& [name, key] : keys) {
        std::optional<std::string> value = string_of(name);
        std::optional<std::vector<uint8_t>> bytes = value ? from_hex(*value) : std::nullopt;
        if (!bytes)
            return fail(std::string("no hexadecimal key \"") + name + "\"");
        *key = std::move(*bytes);
    }
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(json.get(), "gateway-port");
    if (!cJSON_IsNumber(port) || port->valuedouble < 1 || port->valuedouble > 65535)
        return fail("no port \"gateway-port\"");
    sa.gateway_port = static_cast<uint16_t>(port->valuedouble);
    return sa;
}

// Keys sa as the gateway: it opens what the client sealed ("c2s") and
// seals for the client ("s2c"). 0, or -1 (the engine logs why).
inline int key_gateway_sa(kov_ipsec_sa* sa, const EspSaFile& file) {
    const uint16_t enc = kov_ipsec_get_enc_algo(file.enc.c_str());
    const kov_esp_cipher_desc* cipher = kov_esp_cipher_of(enc);
    // An AEAD cipher takes no integrity key (the answer carries one anyway).
    const bool aead = cipher && cipher->aead;
    const uint16_t auth = aead ? uint16_t{KOV_AUTH_NULL} : kov_ipsec_get_auth_algo(file.hmac.c_str());
    kov_ipsec_sa_init(sa, htonl(file.s2c_spi), htonl(file.c2s_spi), KOV_REPLAY_WINDOW);
    if (kov_esp_encap_set_cipher_key(&sa->out, enc, file.ekey_s2c.data(), file.ekey_s2c.size(), 1) < 0 ||
        kov_esp_encap_set_cipher_key(&sa->in, enc, file.ekey_c2s.data(), file.ekey_c2s.size(), 0) < 0 ||
        kov_esp_encap_set_auth_key(&sa->out, auth, file.akey_s2c.data(), aead ? 0 : file.akey_s2c.size()) < 0 ||
        kov_esp_encap_set_auth_key(&sa->in, auth, file.akey_c2s.data(), aead ? 0 : file.akey_c2s.size()) < 0)
        return -1;
    return 0;
}

}  // namespace kovbench
