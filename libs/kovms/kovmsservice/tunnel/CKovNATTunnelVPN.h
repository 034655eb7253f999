#pragma once
// The IPsec tunnel: the device's packets as ESP inside UDP datagrams to the
// gateway's IPsec port. This class holds the ESP transform (keys from the
// configuration, encapsulation, decapsulation, keep-alives) and a portable
// transport over an ordinary UDP socket; the platform class replaces the
// transport with the platform's datagram socket.
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "tunnel/CKovMSVpn.h"
#include "kov_ipsec_esp.h"

class CKovNATTunnelVPN : public CKovMSVpn {
public:
    explicit CKovNATTunnelVPN(IKovTunnelHost* service);
    ~CKovNATTunnelVPN() override;

    int SetConfig_priv(CClientConfig* config) override;
    int Connect(const char* host, uint16_t port, const ProxyParams* proxy, const char* user, const char* cookie,
                int receiveTimeout, int connectTimeout, int retryTimeout) override;
    void Disconnect() override;
    int Recv(uint8_t* buffer, uint32_t size, const timeval* timeout) override;
    int Send(const uint8_t* data, uint32_t length) override;
    int SendKeepAlive(int type) override;
    uint32_t GetHeaderLength() const override { return m_headerLength.load(); }
    int DecapRecvData(uint8_t* packet, uint32_t length, uint8_t** inner, uint32_t* innerLength, int* keepAlive,
                      uint16_t* ethertype, int* code) override;
    int EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length, uint8_t* buffer,
                      uint32_t capacity, bool ipv6) override;
    int IsStreamTunnel() override { return 0; }
    // Numbers of the keyed association: valid while it stays keyed with these
    // keys (also across a retry's connect for the same keys), void once it
    // is keyed afresh.
    kov_esp_numbers ReserveSendNumbers(uint32_t count) override;
    int EncapSendNumbered(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length, uint8_t* buffer,
                          uint32_t capacity, bool ipv6, const kov_esp_numbers& numbers, uint32_t index) override;

    // What a received ESP datagram held, deciphered and checked (see
    // DecapRecvData); inner points into the datagram.
    struct Received {
        uint8_t* inner = nullptr;
        uint32_t innerLength = 0;
        int keepAlive = 0;
        uint16_t ethertype = 0;
        int code = 0;
        // The gateway answered a keep-alive.
        bool IsKeepAliveAnswer() const { return keepAlive && innerLength != 0; }
    };
    // Deciphers and checks the datagram in place (DecapRecvData).
    Received Open(uint8_t* packet, uint32_t length) {
        Received r;
        DecapRecvData(packet, length, &r.inner, &r.innerLength, &r.keepAlive, &r.ethertype, &r.code);
        return r;
    }
    int SendTunnelRequest() override;

    // Keys the ESP state from what SetConfig_priv kept; 0 or -1. Called
    // again for the same keys (a retry's connect), it makes the association
    // ready as it stood: the sequence numbers go on, the replay window stays.
    int init_ipsec();
    // Builds the keep-alive of the type (an echo request to the gateway's
    // in-tunnel address, ESP-wrapped) into buffer, sealed with the first of
    // numbers (the counter's next one when none are set aside); its ESP
    // length, or 0 when it cannot be built, -1 when the encapsulation failed.
    int BuildKeepAlive(int type, uint8_t* buffer, uint32_t capacity, uint32_t* espLength,
                       const kov_esp_numbers& numbers = {});

    // The ESP state is keyed: packets may pass.
    bool IsIpsecReady() const { return m_ipsecReady.load(); }
    uint16_t GetMaxTrailer() const { return m_maxTrailer; }
    uint32_t GetInboundSpi() const { return m_inSpi; }
    uint32_t GetOutboundSpi() const { return m_outSpi; }

protected:
    void FreeKeys();
    // A load-balanced gateway's tunnel being restored: one keep-alive, and
    // true when the gateway answered it within two seconds (it still knows
    // the tunnel, so no tunnel-info exchange is needed).
    bool NlbTunnelStillKnown();
    bool GatewayIsIPv4() const;
    // EncapSendNumbered's work, with m_saLock held by the caller (numbers
    // with count 0: the counter's next number).
    int EncapLocked(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length, uint8_t* buffer,
                    uint32_t capacity, bool ipv6, const kov_esp_numbers& numbers, uint32_t index);

    // The ESP state is keyed again (a retry's connect) while the platform's
    // packet calls may still run: they hold this shared, keying holds it
    // alone.
    mutable std::shared_mutex m_saLock;

    std::atomic<uint64_t> m_keepAliveCounter{0};
    std::atomic<uint16_t> m_headerLength{0};
    uint16_t m_maxTrailer = 0;
    kov_ipsec_sa m_sa;
    std::vector<unsigned char> m_ekeyOut, m_ekeyIn, m_akeyOut, m_akeyIn;  // secrets
    uint32_t m_inSpi = 0, m_outSpi = 0;  // network byte order
    uint16_t m_encAlgo = 0, m_authAlgo = 0;
    std::atomic<bool> m_ipsecReady{false};
    // m_sa is keyed with the keys SetConfig_priv kept (set by init_ipsec
    // under m_saLock; cleared with the keys, before any connect).
    bool m_saKeyed = false;
};
