// Request checks and URL split of the HTTPS request front.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CKovHttpsClient.h"
#include "kov_log.h"
#include "log_capture.h"

namespace {

// Captures at debug level 5.
struct Capture : kovtest::LogCapture {
    Capture() : kovtest::LogCapture(5) {}
    bool has(const std::string& text) const { return contains(text); }
};

// One request and what it should leave behind. In these rows a status of 50 goes with a refused
// request and 0 with an accepted one. A null log means that the row makes no claim about the
// message.
struct RequestCase {
    const char* method;
    const char* url;
    const char* content_type;
    uint32_t length;
    const char* body;
    bool is_file;
    int status;
    const char* log;
};

// A single client serves all rows, so each call has to overwrite the status of the one before. The
// accepted rows come after the refused ones, so their 0 has to replace a 50.
TEST(CKovHttpsClient, RequestTable) {
    // The scheme must be lower-case "https". A POST body with length 0 is refused, while a PUT
    // from a file passes with length 0, since there the body carries the path and only a null one
    // is refused. The port is split off the server name, as in "logs.example.test:8443", and is
    // 443 when the URL has none.
    const RequestCase cases[] = {
        {"GET", "http://logs.example.test/upload", nullptr, 0, nullptr, false, 50, "KovHttp: url is not https!\n"},
        {"GET", "HTTPS://logs.example.test/upload", nullptr, 0, nullptr, false, 50, "KovHttp: url is not https!\n"},
        {"GET", "https://a", nullptr, 0, nullptr, false, 50, "KovHttp: Invalid param!\n"},
        {nullptr, "https://logs.example.test/", nullptr, 0, nullptr, false, 50, "KovHttp: Invalid param!\n"},
        {"POST", "https://logs.example.test/x", "application/json", 0, "{}", false, 50, "KovHttp: Invalid param!\n"},
        {"PUT", "https://logs.example.test/x", "application/octet-stream", 0, nullptr, true, 50,
         "KovHttp: Invalid param!\n"},
        {"GET", "logs.example.test/upload", nullptr, 0, nullptr, false, 50, "KovHttp: Invalid url!\n"},
        {"GET", "https:///no-server", nullptr, 0, nullptr, false, 50, nullptr},
        {"GET", "https://logs.example.test:8443/v1/up", nullptr, 0, nullptr, false, 0,
         "KovHttp: http server=logs.example.test, port=8443\n"},
        {"POST", "https://logs.example.test", "application/json", 2, "{}", false, 0,
         "KovHttp: http server=logs.example.test, port=443\n"},
        {"PUT", "https://logs.example.test/f", "application/octet-stream", 0, "/tmp/file", true, 0,
         "KovHttp: http server=logs.example.test, port=443\n"},
    };
    std::unique_ptr<CKovHttpsClient> client(CKovHttpsClient::Create(nullptr));
    ASSERT_TRUE(client);
    EXPECT_EQ(client->m_connectTimeout, 5);
    EXPECT_EQ(client->m_recvTimeout, 30);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Made anew for each row, because neighbouring rows expect the same "Invalid param!" text
        // and an earlier row's line must not satisfy a later check.
        Capture capture;
        // Seeded so that the empty check below shows the old content is dropped by refused
        // requests too.
        client->m_strContent = "old";
        client->SendRequest(c.method, c.url, c.content_type, c.length, c.body, c.is_file);
        EXPECT_EQ(client->m_statusCode, c.status);
        EXPECT_TRUE(client->m_strContent.empty());
        if (c.log) {
            EXPECT_TRUE(capture.has(c.log));
        }
    }
}

TEST(CKovHttpsClient, SecretsStayOutOfTheLogAndTheObject) {
    std::unique_ptr<CKovHttpsClient> client(CKovHttpsClient::Create(nullptr));
    ASSERT_EQ(client->SetClientCertPassphrase("pfx-secret"), 0);
    ASSERT_EQ(client->SetProxy("proxy.test", 3128, "user", "proxy-secret"), 0);
    // Without this check the search below would also pass if the passphrase had simply not been
    // stored.
    EXPECT_GT(client->m_clientCertPassphraseLen, 0u);
    // Takes the whole array by its size, because the held bytes may contain zeros and a C string
    // would end at the first one.
    std::string held(reinterpret_cast<const char*>(client->m_clientCertPassphrase), sizeof client->m_clientCertPassphrase);
    EXPECT_EQ(held.find("pfx-secret"), std::string::npos);
    std::string proxy(reinterpret_cast<const char*>(client->m_proxyPassword), sizeof client->m_proxyPassword);
    EXPECT_EQ(proxy.find("proxy-secret"), std::string::npos);

    Capture capture;
    client->SendRequest("GET", "https://logs.example.test/up?signature=abc123&token=xyz", nullptr, 0, nullptr, false);
    EXPECT_EQ(client->m_statusCode, 0);
    // Goes through every captured line, not just the request line, since a query value could turn
    // up in any of them.
    for (const auto& line : capture.messages()) {
        EXPECT_EQ(line.find("abc123"), std::string::npos) << line;
        EXPECT_EQ(line.find("xyz"), std::string::npos) << line;
    }
    // The request line keeps the path and the "?" but puts "..." in place of the query.
    EXPECT_TRUE(capture.has("KovHttp: GET https://logs.example.test/up?...\n"));
}

// The counters are cleared by a request only while m_measure is set. With the flag off the seeded
// 10 survives the first request, and with it on the same request brings both counters to 0.
TEST(CKovHttpsClient, MeasureFlagResetsTheCounters) {
    std::unique_ptr<CKovHttpsClient> client(CKovHttpsClient::Create(nullptr));
    client->m_downloadSize = 10;
    client->m_downloadTimeMs = 20;
    client->SendRequest("GET", "https://logs.example.test/", nullptr, 0, nullptr, false);
    EXPECT_EQ(client->m_downloadSize, 10u);
    client->m_measure = true;
    client->SendRequest("GET", "https://logs.example.test/", nullptr, 0, nullptr, false);
    EXPECT_EQ(client->m_downloadSize, 0u);
    EXPECT_EQ(client->m_downloadTimeMs, 0u);
}

}  // namespace
