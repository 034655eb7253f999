/*
 * Holds the settings of an HTTPS request and checks a request's arguments without sending
 * anything. Callers obtain the object from Create, set the certificate passphrase and proxy as
 * needed, call SendRequest and then read m_statusCode. The two secrets are enciphered on entry and
 * wiped when replaced or when the object is destroyed.
 */
#include "CKovHttpsClient.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "kov_log.h"
#include "kov_password.h"

CKovHttpsClient* CKovHttpsClient::Create(kovplatform::Event* abort_event) {
    // The caller owns the result and can delete it through the base pointer, as the destructor is
    // virtual.
    return new (std::nothrow) CKovHttpsClientWin10(abort_event);
}

CKovHttpsClient::~CKovHttpsClient() {
    kov_clean_password(m_clientCertPassphrase, sizeof m_clientCertPassphrase);
    kov_clean_password(m_proxyPassword, sizeof m_proxyPassword);
}

int CKovHttpsClient::SetClientCertPassphrase(const char* passphrase) {
    // The old passphrase goes first, so a failure leaves none stored. A null or empty argument is
    // the way to clear it and returns 0.
    kov_clean_password(m_clientCertPassphrase, sizeof m_clientCertPassphrase);
    m_clientCertPassphraseLen = 0;
    if (!passphrase || !passphrase[0])
        return 0;
    // Goes in as the buffer's capacity and comes back as the enciphered length.
    uint32_t length = sizeof m_clientCertPassphrase;
    if (kov_set_password(passphrase, m_clientCertPassphrase, &length) != 1)
        return -1;
    m_clientCertPassphraseLen = length;
    return 0;
}

int CKovHttpsClient::SetProxy(const char* host, uint16_t port, const char* user, const char* password) {
    // Host, port and user are already replaced when enciphering the password fails, so -1 does not
    // mean that the old proxy is still set.
    m_strProxyHost = host ? host : "";
    m_proxyPort = port;
    m_strProxyUser = user ? user : "";
    kov_clean_password(m_proxyPassword, sizeof m_proxyPassword);
    m_proxyPasswordLen = 0;
    if (!password || !password[0])
        return 0;
    uint32_t length = sizeof m_proxyPassword;
    if (kov_set_password(password, m_proxyPassword, &length) != 1)
        return -1;
    m_proxyPasswordLen = length;
    return 0;
}

void CKovHttpsClient::GetDownloadSpeed() const {
    KOV_DEBUG("Download size is %u bytes, download time is %u ms\n", m_downloadSize, m_downloadTimeMs);
}

void CKovHttpsClient::SendRequest(const char* method, const char* url, const char* content_type,
                                  uint32_t body_length, const void* body, bool body_is_file) {
    if (kov_log_enabled(KOV_LEVEL_DEBUG)) {
        // A query can carry a signature or a token: it is never logged.
        std::string shown = url ? url : "(null)";
        // Everything after the question mark is cut: "/get?sig=abc" is logged as "/get?...".
        size_t query = shown.find('?');
        if (query != std::string::npos)
            shown.replace(query, std::string::npos, "?...");
        KOV_DEBUG("KovHttp: %s %s\n", method ? method : "(null)", shown.c_str());
    }
    // The earlier outcome is cleared before any check, so a refused request cannot show old
    // content. The speed counters are reset only while measuring.
    m_statusCode = kStatusNone;
    m_strContentType.clear();
    m_resetValue = 0;
    m_strContent.clear();
    m_resetFlag = false;
    if (m_measure) {
        m_downloadReset = 0;
        m_downloadTimeMs = 0;
        m_downloadSize = 0;
    }
    if (!method || !url || strlen(url) < 10 ||
        (content_type && (!body || (!body_is_file && body_length == 0)))) {
        KOV_ERROR("KovHttp: Invalid param!\n");
        m_statusCode = kStatusRefused;
        return;
    }
    const char* separator = strstr(url, "://");
    if (!separator) {
        KOV_ERROR("KovHttp: Invalid url!\n");
        m_statusCode = kStatusRefused;
        return;
    }
    // The length test rejects longer schemes that merely begin with "https". The comparison is
    // exact, so "HTTPS" is refused.
    if (static_cast<size_t>(separator - url) != 5 || strncmp(url, "https", 5) != 0) {
        KOV_ERROR("KovHttp: url is not https!\n");
        m_statusCode = kStatusRefused;
        return;
    }
    const char* rest = separator + 3;
    const char* slash = strchr(rest, '/');
    std::string server(rest, slash ? static_cast<size_t>(slash - rest) : strlen(rest));
    uint16_t port = 443;
    // "host:8443/a" was cut to "host:8443" above; here it becomes port 8443 and server "host".
    // Without a colon the port stays 443.
    size_t colon = server.find(':');
    if (colon != std::string::npos) {
        port = static_cast<uint16_t>(atoi(server.c_str() + colon + 1));
        server.resize(colon);
    }
    // Reached when nothing stands before the first slash or the colon.
    if (server.empty()) {
        m_statusCode = kStatusRefused;
        return;
    }
    KOV_DEBUG("KovHttp: http server=%s, port=%d\n", server.c_str(), static_cast<int>(port));
    // No transfer follows: the server, port and path are not kept.
}
