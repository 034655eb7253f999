#pragma once
// The request object of the cloud log upload and the download-speed test.
// SendRequest checks the request and splits its URL; it makes no transfer,
// so its callers always find status 0 (or 50 for a refused request) and no
// content.
#include <cstdint>
#include <string>

namespace kovplatform {
class Event;
}

class CKovHttpsClient {
public:
    // A CKovHttpsClientWin10 with time-outs 5 and 30 and the abort event (not
    // owned); null when it cannot be allocated.
    static CKovHttpsClient* Create(kovplatform::Event* abort_event);
    virtual ~CKovHttpsClient();
    CKovHttpsClient(const CKovHttpsClient&) = delete;
    CKovHttpsClient& operator=(const CKovHttpsClient&) = delete;

    // Releases what a transfer holds (nothing here).
    virtual void ReleaseConnection() = 0;

    // method: "GET", "POST" or "PUT"; content_type: null for none; body: the
    // bytes, or with body_is_file the path of a file; body_length: the byte
    // count (ignored for a file). The outcome is in m_statusCode.
    void SendRequest(const char* method, const char* url, const char* content_type, uint32_t body_length,
                     const void* body, bool body_is_file);
    void GetDownloadSpeed() const;

    // The client certificate's passphrase is kept enciphered. 0 or -1.
    int SetClientCertPassphrase(const char* passphrase);
    // The proxy; its password is kept enciphered. 0 or -1.
    int SetProxy(const char* host, uint16_t port, const char* user, const char* password);

    enum : int { kStatusNone = 0, kStatusRefused = 50 };

    std::string m_strUnused1;
    std::string m_strClientCertPath;
    unsigned char m_clientCertPassphrase[256] = {};  // enciphered
    uint32_t m_clientCertPassphraseLen = 0;
    std::string m_strUnused2;
    int32_t m_connectTimeout = 5;
    int32_t m_recvTimeout = 30;
    std::string m_strProxyHost;
    std::string m_strProxyUnused;
    std::string m_strProxyUser;
    unsigned char m_proxyPassword[256] = {};  // enciphered
    uint32_t m_proxyPasswordLen = 0;
    int32_t m_proxyPort = 0;
    int32_t m_statusCode = 0;
    std::string m_strContentType;
    int32_t m_resetValue = 0;
    std::string m_strContent;
    bool m_measure = false;
    uint32_t m_downloadReset = 0;
    uint32_t m_downloadTimeMs = 0;
    uint32_t m_downloadSize = 0;
    kovplatform::Event* m_abortEvent = nullptr;
    bool m_resetFlag = false;
    bool m_callerFlag = false;

protected:
    explicit CKovHttpsClient(kovplatform::Event* abort_event) : m_abortEvent(abort_event) {}
};

class CKovHttpsClientWin10 : public CKovHttpsClient {
public:
    explicit CKovHttpsClientWin10(kovplatform::Event* abort_event) : CKovHttpsClient(abort_event) {}
    void ReleaseConnection() override {}
};
