#pragma once
// A tunnel for frame-path tests whose transport is a datagram socket pair
// and whose encapsulation is a 16-byte header of 0xee bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "tunnel/CKovMSVpn.h"
#include "tunnel/kov_frame_path.h"

namespace kovtest {

// A tunnel whose transport is a datagram socket pair: the first byte of a
// received datagram says what it is (0 data, 0xff keep-alive answer, else a
// gateway command), the rest is the inner IP packet.
class FrameTunnel : public CKovMSVpn {
public:
    explicit FrameTunnel(IKovTunnelHost* service = nullptr) : CKovMSVpn(service) {
        socketpair(AF_UNIX, SOCK_DGRAM, 0, fds);
        m_fd = fds[0];
    }
    ~FrameTunnel() override {
        close(fds[0]);
        close(fds[1]);
    }
    int SetConfig_priv(CClientConfig*) override { return 0; }
    uint32_t GetHeaderLength() const override { return 16; }
    int EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frameLength, uint8_t* buffer,
                      uint32_t capacity, bool) override {
        if (packet < buffer + 16 || packet + length > buffer + capacity)
            return -1;
        *frame = packet - 16;
        std::memset(*frame, 0xee, 16);
        *frameLength = length + 16;
        return 0;
    }
    int Send(const uint8_t* data, uint32_t length) override {
        std::lock_guard lock(sentLock);
        sent.emplace_back(data + 16, data + length);
        return send_result;
    }
    size_t SentCount() {
        std::lock_guard lock(sentLock);
        return sent.size();
    }
    int Recv(uint8_t* buffer, uint32_t size, const timeval*) override {
        return static_cast<int>(recv(fds[0], buffer, size, 0));
    }
    int DecapRecvData(uint8_t* packet, uint32_t length, uint8_t** inner, uint32_t* innerLength, int* keepAlive,
                      uint16_t* ethertype, int* code) override {
        *keepAlive = packet[0] == 0xff;
        *code = packet[0] == 0xff ? 0 : packet[0];
        *inner = packet + 1;
        *innerLength = length - 1;
        *ethertype = length > 1 && (packet[1] >> 4) == 6 ? KOV_ETHERTYPE_IPV6 : KOV_ETHERTYPE_IPV4;
        return 0;
    }
    int SendKeepAlive(int type) override {
        keepAlives.push_back(type);
        return 0;
    }
    int SendTunnelRequest() override { return ++requests > 0 ? 0 : -1; }

    void gateway_sends(uint8_t kind, const std::vector<uint8_t>& inner = {}) {
        std::vector<uint8_t> datagram{kind};
        datagram.insert(datagram.end(), inner.begin(), inner.end());
        send(fds[1], datagram.data(), datagram.size(), 0);
    }

    int fds[2];
    int send_result = 0;
    int requests = 0;
    std::mutex sentLock;
    std::vector<std::vector<uint8_t>> sent;
    std::vector<int> keepAlives;
};

}  // namespace kovtest
