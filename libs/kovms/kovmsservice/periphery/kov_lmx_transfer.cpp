/*
 * Sends one HTTPS request for a client front and writes the outcome back into it. kov_lmx_send
 * resets the front's result fields, checks the URL, turns the front's settings into a client
 * filter and sends while a CancelWatch thread listens for the abort and quit events. Secrets are
 * deciphered just before they are needed, and the local copies are wiped after being handed over.
 * Failures are logged and leave the reset status in place, so callers judge the result by the
 * front's fields.
 */
#include "periphery/kov_lmx_transfer.h"

#include <poll.h>

#include <thread>
#include <vector>

#include "CKovHttpsClient.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kovplatform/event.h"
#include "kovplatform/http_client.h"
#include "kovplatform/pkcs12_reader.h"
#include "kovplatform/secret_text.h"

namespace {

// The clear text of an enciphered slot of the front (empty when none);
// wiped by the caller.
std::string deciphered(const unsigned char* cipher, uint32_t length) {
    if (length == 0)
        return std::string();
    char plain[256] = {};
    uint32_t plainLength = sizeof plain;
    std::string out;
    // The copy stops at the first NUL or at 256 bytes, so plain needs no terminator. The wipe
    // below runs after a failed decipher too, since the buffer may be partly filled.
    if (kov_get_password(cipher, length, plain, &plainLength))
        out.assign(plain, strnlen(plain, sizeof plain));
    kov_clean_password(plain, sizeof plain);
    return out;
}

// The client certificate of the front's file, when it opens with its
// passphrase.
void choose_client_certificate(const CKovHttpsClient& client, kovplatform::HttpClientFilter& filter) {
    filter.client_certificate_choice = kovplatform::ClientCertificateChoice::None;
    if (client.m_strClientCertPath.empty())
        return;
    std::string passphrase = deciphered(client.m_clientCertPassphrase, client.m_clientCertPassphraseLen);
    auto reader = kovplatform::Pkcs12Reader::from_file(client.m_strClientCertPath, passphrase);
    kov_wipe_text(passphrase);
    // A file that opens but lacks either the key or the certificate counts as unusable. The choice
    // stays None from the top, so the request still goes out, without a certificate.
    if (!reader.opened() || !reader.key() || !reader.certificate()) {
        KOV_WARN("KovHttp: client certificate file cannot be opened, request goes without it\n");
        return;
    }
    std::vector<X509*> chain;
    for (int i = 0; i < sk_X509_num(reader.chain()); ++i)
        chain.push_back(sk_X509_value(reader.chain(), i));
    filter.client_certificate = kovplatform::Certificate(reader.certificate(), reader.key(), chain);
    filter.client_certificate_choice = kovplatform::ClientCertificateChoice::Given;
}

kovplatform::HttpClientFilter filter_of(const CKovHttpsClient& client) {
    kovplatform::HttpClientFilter filter;
    // Zero or negative settings become one second: 0 gives 1 s, 30 stays 30 s.
    filter.connect_timeout = std::chrono::seconds(std::max(1, client.m_connectTimeout));
    filter.receive_timeout = std::chrono::seconds(std::max(1, client.m_recvTimeout));
    filter.max_response_bytes = 64 * 1024;
    choose_client_certificate(client, filter);
    // The port is range checked before the cast to 16 bits, which would otherwise wrap a larger
    // number to a different port. Without a host or a valid port no proxy is set.
    if (!client.m_strProxyHost.empty() && client.m_proxyPort > 0 && client.m_proxyPort <= 65535) {
        std::string password = deciphered(client.m_proxyPassword, client.m_proxyPasswordLen);
        filter.proxy.emplace(client.m_strProxyHost, static_cast<uint16_t>(client.m_proxyPort), client.m_strProxyUser,
                             password);
        kov_wipe_text(password);
    }
    return filter;
}

// Cancels the request when one of the events is signalled before the
// request ends; joined by its destructor.
class CancelWatch {
public:
    CancelWatch(kovplatform::HttpClient& http, kovplatform::Event* abort, kovplatform::Event* quit)
        : done_(kovplatform::EventReset::Manual) {
        std::vector<pollfd> fds{{done_.fd(), POLLIN, 0}};
        // Either event may be null and is then left out of the wait. done_ is always present, so
        // the destructor can wake the thread.
        for (kovplatform::Event* event : {abort, quit})
            if (event)
                fds.push_back({event->fd(), POLLIN, 0});
        // The thread uses this object and http by reference, so both must outlive it; the join in
        // the destructor ensures that. It only polls the descriptors, which leaves the events
        // signalled for other waiters.
        watcher_ = std::thread([this, &http, fds]() mutable {
            while (::poll(fds.data(), fds.size(), -1) < 0 && errno == EINTR) {
            }
            // A finished request wins when done_ and an event are both set. A poll error other
            // than EINTR also ends the wait and cancels the request.
            if (!done_.is_set())
                http.cancel();
        });
    }
    ~CancelWatch() {
        done_.set();
        watcher_.join();
    }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;

private:
    kovplatform::Event done_;
    std::thread watcher_;
};

kovplatform::HttpMethod platform_method(LmxMethod method) {
    switch (method) {
    case LmxMethod::Post: return kovplatform::HttpMethod::Post;
    case LmxMethod::Put: return kovplatform::HttpMethod::Put;
    default: return kovplatform::HttpMethod::Get;
    }
}

}  // namespace

void kov_lmx_send(CKovHttpsClient& client, LmxMethod method, const std::string& url, const char* contentType,
                  const std::string& body, kovplatform::Event* quit) {
    client.m_statusCode = CKovHttpsClient::kStatusNone;
    client.m_strContentType.clear();
    client.m_strContent.clear();
    // The scheme is matched in lower case only, and its 8 characters alone, with no host behind
    // them, are refused as well.
    if (url.rfind("https://", 0) != 0 || url.size() <= 8) {
        KOV_ERROR("KovHttp: url is not https!\n");
        client.m_statusCode = CKovHttpsClient::kStatusRefused;
        return;
    }
    try {
        kovplatform::HttpRequest request;
        request.method = platform_method(method);
        request.uri = url;
        request.body = body;
        request.content_type = contentType ? contentType : "";
        kovplatform::HttpClient http(filter_of(client));
        kovplatform::HttpResponse response;
        {
            // The inner block joins the watcher before the response is used. If send throws,
            // unwinding likewise ends the watcher before http is destroyed.
            CancelWatch watch(http, client.m_abortEvent, quit);
            response = http.send(request);
        }
        client.m_statusCode = response.status;
        client.m_strContentType = response.header("Content-Type").value_or("");
        client.m_strContent = std::move(response.body);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("KovHttp: request failed, 0x%08x %s\n", static_cast<unsigned>(error.code()), error.what());
    } catch (const std::exception& error) {
        KOV_ERROR("KovHttp: request failed: %s\n", error.what());
    }
}
