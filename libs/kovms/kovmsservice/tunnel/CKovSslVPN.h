#pragma once
// The SSL tunnel: the device's packets to the gateway inside one TLS
// connection, for when ESP over UDP cannot be used. Connect opens TLS to
// the gateway's port, trusting the gateway only as the login did (the
// verified chain, or the pin of the certificate the user accepted), sends
// the tunnel request with the user and the authentication cookie and waits
// for "START_TUNNEL"; after that both sides exchange frames
// (kov_ssl_tunnel_frame.h).
//
// This portable form owns its socket: Send and Recv move whole frames. A
// load-balanced gateway is asked in the long form (the configuration's
// tunnel-opaque value instead of the cookie, and the preferred addresses)
// and its answer hands out the tunnel's addresses. Every use of the TLS
// object after the connect holds m_sslLock, so a sending and a receiving
// thread never meet in it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "tunnel/CKovMSVpn.h"
#include "CString.h"
#include "tunnel/kov_ssl_tunnel_frame.h"

class CKovSSL;

class CKovSslVPN : public CKovMSVpn {
public:
    // The longest payload a frame may carry; a longer one is dropped.
    static constexpr size_t kMaxFramePayload = 4096;
    // How long the answer to the tunnel request may take at most (seconds)
    // when the service names no receive time-out.
    static constexpr int kDefaultAnswerSeconds = 30;

    explicit CKovSslVPN(IKovTunnelHost* service);
    ~CKovSslVPN() override;

    int SetConfig_priv(CClientConfig* config) override;
    int Connect(const char* host, uint16_t port, const ProxyParams* proxy, const char* user, const char* cookie,
                int receiveTimeout, int connectTimeout, int retryTimeout) override;
    void Disconnect() override;
    // One whole frame into buffer (its length), 0 when none came in time,
    // -1 when the stream ended or broke.
    int Recv(uint8_t* buffer, uint32_t size, const timeval* timeout) override;
    int Send(const uint8_t* data, uint32_t length) override;
    int SendKeepAlive(int type) override;
    uint32_t GetHeaderLength() const override { return KOV_SSL_FRAME_HEADER; }
    // One whole frame: 0 (a data payload, a keep-alive or a notice), 1 for a
    // data frame with a flag set (not delivered), -1 for no valid frame.
    int DecapRecvData(uint8_t* frame, uint32_t length, uint8_t** payload, uint32_t* payloadLength, int* keepAlive,
                      uint16_t* ethertype, int* code) override;
    int EncapSendData(uint8_t* packet, uint32_t length, uint8_t** frame, uint32_t* frameLength, uint8_t* buffer,
                      uint32_t capacity, bool ipv6) override;
    int SendTunnelRequest() override { return SendKeepAlive(0); }

    const CString& TunnelPath() const { return m_tunnelPath; }
    // This tunnel is tried because the IPsec tunnel got no answer: a failure
    // of its connect says that first.
    void SetAfterUnansweredIpsec(bool after) { m_afterUnansweredIpsec = after; }

protected:
    // The TLS set-up shared by both forms: a new TLS client trusting the
    // gateway as the login did. *verifyChain: the handshake's result must
    // be "verified". Null (logged) when the gateway is neither verified nor
    // accepted, or there is no gateway.
    std::unique_ptr<CKovSSL> NewTls(const char* host, uint16_t port, int receiveTimeout, int connectTimeout,
                                    bool* verifyChain, std::string* serverName);
    // How the tunnel request is answered.
    struct TunnelAnswerForm {
        // "502 Bad Gateway" refuses the cookie too.
        bool badGatewayRefuses = false;
        // A load-balanced gateway's answer: address fields, then
        // "START_TUNNEL" (kov_ssl_balanced_answer.h).
        bool balanced = false;
    };
    // Sends the tunnel request through send and reads the answer through
    // receive (plain bytes, 0 for nothing yet, negative when the stream
    // failed) until the deadline. 0 on "START_TUNNEL" (the answer up to its
    // end in *head, the bytes after it, the first frames, in *leftover), -2
    // when the gateway refused the cookie, -1 otherwise.
    int OpenTunnel(const KovSecretText& request, int answerSeconds, TunnelAnswerForm form,
                   const std::function<int(const std::string&)>& send, const std::function<int(char*, int)>& receive,
                   std::string* head, std::string* leftover);
    // The request of the short form: user and authentication cookie.
    bool ShortRequest(const char* user, const char* cookie, KovSecretText& request) const;
    // The request of the load-balanced form, from the control manager's
    // configuration (its tunnel-opaque value) and preferred addresses;
    // false when there is no configuration.
    bool BalancedRequest(const char* user, KovSecretText& request) const;
    // Takes the addresses of a load-balanced gateway's answer (its bytes up
    // to and including "START_TUNNEL") into the configuration, the gateway
    // session and this tunnel; false (logged) when the answer is refused.
    bool ApplyBalancedAnswer(const std::string& head);
    // Makes tls the tunnel's TLS connection, the frame reader starting with
    // the first frames (under both locks). Called by the connect.
    void InstallTls(std::unique_ptr<CKovSSL> tls, const std::string& firstFrames);
    // Logs the failure of a connect and makes it the service's last error,
    // the cause the user sees (stage: see kov_cause_gateway_tls_tunnel);
    // gives result back.
    int ConnectFailed(const char* stage, int result);
    // Builds a keep-alive frame (16 bytes) into out.
    static void KeepAliveFrame(uint8_t* out);

    // Lock order: m_readerLock before m_sslLock. The receiving side holds
    // m_readerLock while it cuts frames and handles them; the TLS object is
    // used under m_sslLock alone.
    std::unique_ptr<CKovSSL> m_tls;
    std::mutex m_sslLock;  // every use of m_tls once connected
    std::mutex m_readerLock;
    KovSslFrameReader m_reader{kMaxFramePayload};  // under m_readerLock
    CString m_tunnelPath;
    std::atomic<bool> m_afterUnansweredIpsec{false};
};
