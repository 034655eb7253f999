#pragma once
// The tunnel base: what the service reads of the current tunnel. The tunnel
// machinery itself (queues, keep-alives, transports) builds on this class.
#include <atomic>
#include <cstdint>

#include "CString.h"

class CKovMSService;
class CKovGateway;
class CClientConfig;

// Traffic counters of a tunnel and its flags.
struct KovVpnStatistics {
    uint64_t bytesReceived;
    uint64_t packetsReceived;
    uint64_t incorrectPacketsReceived;
    uint64_t bytesSent;
    uint64_t packetsSent;
    uint64_t incorrectPacketsSent;
    bool sslTunnel;
    bool connected;
    bool restoring;
};

class CKovMSVpn {
public:
    explicit CKovMSVpn(CKovMSService* service);
    virtual ~CKovMSVpn();
    CKovMSVpn(const CKovMSVpn&) = delete;
    CKovMSVpn& operator=(const CKovMSVpn&) = delete;

    // Prepares the tunnel toward the server for the user and configuration;
    // negative on failure.
    virtual int Init(const char* server, const char* user, CClientConfig* config);
    // Connects the tunnel; negative on failure.
    virtual int Start();
    // Takes the tunnel down; 0.
    virtual int Stop();

    // Bytes of tunnel header in front of an outgoing IP packet.
    virtual uint32_t GetHeaderLength() const { return 0; }
    // Writes the header in front of the packet (which lies right after the
    // header space in buffer) and encrypts in place; the frame starts at
    // buffer. Negative on failure.
    virtual int EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frame_length,
                              uint8_t* buffer, uint32_t capacity, bool ipv6) {
        (void)packet, (void)length, (void)frame, (void)frame_length, (void)buffer, (void)capacity, (void)ipv6;
        return -1;
    }

    bool IsConnected() const { return m_connected.load() != 0; }
    bool IsInRetry() const { return m_retrying.load() != 0; }
    KovVpnStatistics GetStatistics() const;

    std::atomic<uint32_t> m_connected{0};
    std::atomic<uint32_t> m_retrying{0};
    KovVpnStatistics m_stats{};
    CKovGateway* m_gateway = nullptr;
    CString m_strVifIPv4;
    CString m_strVifIPv6;

protected:
    CKovMSService* m_service;
};
