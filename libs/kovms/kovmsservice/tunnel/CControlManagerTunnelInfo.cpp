// The control manager's side of the load-balancing tunnel-info exchange: the
// request a tunnel sends after it connects (the opaque token and the
// preferred addresses) and the gateway's answer (virtual addresses,
// in-tunnel gateway addresses, DNS and WINS servers) applied to the
// configuration.
#include <arpa/inet.h>
#include <cctype>
#include <cstring>
#include <ctime>
#include <memory>
#include <openssl/rand.h>
#include <string>

#include "tunnel/kov_settings_container.h"
#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/CKovMSVpn.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "tunnel/kov_tunnel_answer_check.h"
#include "tunnel/kov_tunnel_info.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"

namespace {

// The 64 hexadecimal digits that mark a request as this client's.
constexpr char kClientMarkSetting[] = "tunnel-info-client-mark";
constexpr char kDefaultClientMark[] = "7a41b014ad94bd287a7a3b2d2138ec61462322895dd1216f0383b042a1357674";
// The Base64 text of the client information starts here in its block.
constexpr size_t kClientInfoTextOffset = kov_tunnel_info_block_header;
constexpr size_t kClientInfoTextMax = 2020;

bool is_hex64(const char* text) {
    if (std::strlen(text) != 64)
        return false;
    for (const char* c = text; *c; ++c)
        if (!std::isxdigit(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

// The client mark from the settings, or the built-in one when the setting
// is absent or not 64 hexadecimal digits.
std::string client_mark() {
    char stored[80] = {};
    CKovRegKey key(kSettingsContainer, 0);
    if (key.GetRegValue(kClientMarkSetting, stored, sizeof stored) != 0 || !stored[0])
        return kDefaultClientMark;
    if (!is_hex64(stored)) {
        KOV_WARN("Setting %s is not 64 hexadecimal digits; the built-in mark is sent\n", kClientMarkSetting);
        return kDefaultClientMark;
    }
    return stored;
}

// The handshake key when it has the 256 bits AES-256-GCM needs, else null
// (logged).
const unsigned char* handshake_key(const CClientConfig& config) {
    if (config.m_hsKey.size() == kov_tunnel_info_key_size)
        return config.m_hsKey.data();
    KOV_ERROR("The handshake key has %zu bytes; the tunnel-info exchange needs %zu\n", config.m_hsKey.size(),
              kov_tunnel_info_key_size);
    return nullptr;
}

const char* info_text(kov_obj* root, const char* name) {
    return kov_obj_get_string(root, name, "");
}

std::string printable_field(const char* text) {
    return kovplatform::printable_text(text, 2048);
}

// What an applied answer changes in the tunnel itself.
struct NewTunnelAddresses {
    std::string ipv4, ipv6;
};

}  // namespace

int CControlManager::GetEncryptedClientInfo(unsigned char* block) {
    if (!block)
        return 0;
    std::memset(block, 0, kov_tunnel_info_max_size);
    return WithConfig([&](CClientConfig* config) -> int {
        if (!config) {
            KOV_ERROR("clientConfig is NULL\n");
            return 0;
        }
        const unsigned char* key = handshake_key(*config);
        if (!key)
            return 0;
        CString info;
        info.Format("<client-info>\t<preferred-ip>%s</preferred-ip>\t<preferred-ipv6>%s</preferred-ipv6></client-infor>",
                    m_preferredIp.c_str(), m_preferredIpv6.c_str());
        // A fresh random vector for every request: a GCM vector used twice
        // under one key gives the key's authentication away. The vector is
        // not part of the entry, so the gateway cannot decipher it; the
        // entry's layout is kept as the gateway expects it.
        unsigned char iv[kov_tunnel_info_iv_size];
        if (RAND_bytes(iv, sizeof iv) != 1) {
            KOV_ERROR("RAND_bytes failed for the client information\n");
            return 0;
        }
        const int plainLength = info.GetLength() + 1;  // with its NUL
        unsigned char cipher[kov_tunnel_info_max_size];
        if (plainLength > static_cast<int>(sizeof cipher))
            return 0;
        const int cipherLength = encrypt_data(reinterpret_cast<const unsigned char*>(info.c_str()), plainLength, key,
                                              iv, cipher, block);
        if (cipherLength <= 0)
            return 0;
        char* text = reinterpret_cast<char*>(block) + kClientInfoTextOffset;
        const size_t written = kov_tunnel_info_base64_lines(text, kClientInfoTextMax + 1, cipher,
                                                             static_cast<size_t>(cipherLength));
        if (written == 0) {
            KOV_ERROR("The client information does not fit its block\n");
            std::memset(block, 0, kov_tunnel_info_max_size);
            return 0;
        }
        return static_cast<int>(written);
    });
}

int CControlManager::HandleTunnelRequest(unsigned char* out) {
    if (!out) {
        KOV_ERROR("Invalid parameter for HandleTunnelRequest\n");
        return 0;
    }
    unsigned char clientInfo[kov_tunnel_info_max_size];
    const int textLength = GetEncryptedClientInfo(clientInfo);
    if (textLength <= 0)
        return 0;
    KOV_DEBUG("Tunnel request: the client information entry carries no vector (no gateway can decipher it)\n");
    const std::string mark = client_mark();
    return WithConfig([&](CClientConfig* config) -> int {
        if (!config) {
            KOV_ERROR("clientConfig is NULL\n");
            return 0;
        }
        // Entry 4 is the block from its start (the tag, 12 empty bytes, the
        // Base64 text), as long as the text less one: the gateway's layout.
        const kov_tunnel_info_piece pieces[] = {
            {KOV_TUNNEL_INFO_ENC_HS_KEY, config->m_strEncHsKey.c_str(),
             static_cast<size_t>(config->m_strEncHsKey.GetLength())},
            {KOV_TUNNEL_INFO_OPAQUE, config->m_strTunnelOpaque.c_str(),
             static_cast<size_t>(config->m_strTunnelOpaque.GetLength())},
            {KOV_TUNNEL_INFO_CLIENT_INFO, clientInfo, static_cast<size_t>(textLength - 1)},
            {KOV_TUNNEL_INFO_CLIENT_MARK, mark.data(), mark.size()},
        };
        const size_t length = kov_tunnel_info_build(out, kov_tunnel_info_max_size, static_cast<uint32_t>(time(nullptr)),
                                                    pieces, 4);
        if (length == 0)
            KOV_ERROR("The tunnel request does not fit in %zu bytes\n", kov_tunnel_info_max_size);
        return static_cast<int>(length);
    });
}

void CControlManager::HandleTunnelResponse(const unsigned char* message, size_t length) {
    kov_tunnel_info_entry entries[kov_tunnel_info_max_entries];
    const int count = kov_tunnel_info_read(message, length, entries);
    for (int i = 0; i < count; ++i) {
        if (entries[i].type != KOV_TUNNEL_INFO_CLIENT_INFO) {
            KOV_DEBUG("No TocEntry type %d\n", entries[i].type);
            continue;
        }
        KOV_DEBUG("Tunnel response tunnel info\n");
        ApplyTunnelInfo(reinterpret_cast<const char*>(message) + entries[i].offset, entries[i].length);
    }
}

bool CControlManager::ApplyTunnelInfo(const char* text, size_t length) {
    auto block = std::make_unique<kov_tunnel_info_block>();
    if (kov_tunnel_info_decode_block(text, length, block.get()) != 0)
        return false;
    KOV_INFO("decrypt_data_gcm: msg_cnt %llu\n", static_cast<unsigned long long>(block->counter()));
    KOV_INFO("decrypt_data_gcm: msg_ts %u\n", block->timestamp());
    NewTunnelAddresses addresses;
    const bool applied = WithConfig([&](CClientConfig* config) {
        if (!config) {
            KOV_ERROR("clientConfig is NULL\n");
            return false;
        }
        const unsigned char* key = handshake_key(*config);
        if (!key)
            return false;
        unsigned char plain[kov_tunnel_info_max_size + 1] = {};
        const int plainLength = decrypt_data(block->ciphertext(), static_cast<int>(block->ciphertext_length()), key,
                                             block->iv(), plain, block->tag());
        if (plainLength <= 0)
            return false;
        const char* xml = reinterpret_cast<const char*>(plain);
        KOV_DEBUG("QV_UDP_MSG_BLK_ENC_QV_TUNNEL_INFO: %s\n", printable_field(xml).c_str());
        CObjDB doc(m_memStats);
        kov_obj* root = doc.SetDoc(xml) ? doc.GetRootNode() : nullptr;
        if (!root)
            KOV_ERROR("Failed to parse response: %s\n", printable_field(xml).c_str());
        const char* status = root ? kov_obj_get_string(root, "status", nullptr) : nullptr;
        if (root && !status)
            status = kov_obj_get_tag_attr(root, "status");
        if (!root || !status || (std::strcmp(status, "success") != 0 && std::strcmp(status, "Success") != 0)) {
            KOV_ERROR("failed to parse response tunnel info from tunnel response. Message: %s\n",
                      printable_field(xml).c_str());
            return false;
        }
        addresses.ipv4 = info_text(root, "ip-address");
        addresses.ipv6 = info_text(root, "ipv6-address");
        // The same checks as the configuration answer's addresses, before
        // anything of the answer is taken.
        const std::string refused =
            kov_refuse_tunnel_addresses(*config, addresses.ipv4, addresses.ipv6, kov_outer_view(*config));
        if (!refused.empty()) {
            KOV_ERROR("Tunnel info answer not applied: %s\n", printable_field(refused.c_str()).c_str());
            return false;
        }
        KOV_DEBUG("New virtual IP %s\n", printable_field(addresses.ipv4.c_str()).c_str());
        config->SetVIP(addresses.ipv4.c_str());
        KOV_DEBUG("New virtual IPv6 %s\n", printable_field(addresses.ipv6.c_str()).c_str());
        config->SetVIPv6(addresses.ipv6.c_str());
        const char* gatewayIp = info_text(root, "in-tunnel-gw-ip");
        KOV_DEBUG("in-tunnel-gw-ip %s\n", printable_field(gatewayIp).c_str());
        const char* gatewayIpv6 = info_text(root, "in-tunnel-gw-ipv6");
        KOV_DEBUG("in-tunnel-gw-ipv6 %s\n", printable_field(gatewayIpv6).c_str());
        if (IKovTunnelGateway* gateway = config->m_gateway) {
            gateway->SetTunnelPrivateIP(gatewayIp);
            gateway->SetTunnelPrivateIPv6(gatewayIpv6, false);
        }
        config->SetDns(root);
        config->SetWins(root);
        return true;
    });
    if (!applied)
        return false;
    // The tunnel's own inner addresses follow (its keep-alives use them).
    WithTunnel([&](CKovMSVpn* vpn) {
        if (!vpn)
            return;
        in_addr ipv4{};
        vpn->m_clientIPv4 = inet_pton(AF_INET, addresses.ipv4.c_str(), &ipv4) == 1 ? ipv4.s_addr : 0;
        if (inet_pton(AF_INET6, addresses.ipv6.c_str(), vpn->m_clientIPv6) != 1)
            std::memset(vpn->m_clientIPv6, 0, sizeof vpn->m_clientIPv6);
    });
    return true;
}
