// The proxy of the portal and gateway requests: the PAC script's choice when
// the portal request named a PAC URL, else the static proxy record; the
// bypass list becomes the HTTP client's no-proxy list. The record's user
// and password go only to the record's own proxy.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "service/win10/CKovMSServiceWin10.h"
#include "kov_connect_cancel.h"
#include "kov_log.h"
#include "portal/kov_proxy_settings.h"
#include "kovplatform/pac_script.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/secret_text.h"

namespace {

// Drops the brackets of an IPv6 literal, so "[::1]" and "::1" compare as equal. The size test
// leaves a bare "[]" as it is. The result points into the caller's text and is valid only as long
// as that is.
std::string_view without_brackets(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

// Whether the script's proxy is the record's (host compared as written,
// case aside, and port).
bool is_record_proxy(const kovplatform::PacChoice& choice, const ProxyParams& record) {
    const std::string_view a = without_brackets(choice.host);
    const std::string_view b = without_brackets(record.host);
    // The sizes must be compared before std::equal, which reads as many characters of b as a has.
    // With a record of Proxy.example port 8080, a script's proxy.example:8080 matches, while
    // proxy.example:3128 does not and so gets no credentials.
    return kov_proxy_in_use(&record) && choice.port == record.port && a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values, which a plain char above 0x7F can
               // be; hence the casts.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// Gives the script's text, fetched once per URL and then kept in m_proxySettings. Empty means
// there is no script to use, which PacAnswer turns into no answer. The lock is not held during the
// fetch, so a slow server does not block the lock's other users; two threads may then fetch the
// same script, and the later one's result stays.
std::string CKovMSServiceWin10::PacScript(const std::string& pacUrl) {
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        if (m_proxySettings.pacScriptUrl == pacUrl)
            return m_proxySettings.pacScript;
    }
    // rfind with position 0 can match only at the start, so this is a prefix test.
    if (pacUrl.rfind("https://", 0) != 0 && pacUrl.rfind("http://", 0) != 0) {
        KOV_ERROR("The PAC URL %s is not an http or https URL; it is not fetched\n",
                  kovplatform::printable_text(pacUrl, 256).c_str());
        return {};
    }
    if (pacUrl.rfind("http://", 0) == 0)
        KOV_WARN("The PAC file at %s comes over plain http: anyone on the way can change it and so choose the "
                 "proxy\n",
                 kovplatform::printable_text(pacUrl, 256).c_str());
    // Stays empty when the server answers with a failure status. That empty text is stored below
    // like a script, so later calls for the same URL do not ask the server again.
    std::string script;
    try {
        // No proxy is set on this filter: choosing one is what needs the script.
        kovplatform::HttpClientFilter filter;
        filter.max_response_bytes = kovplatform::kMaxPacScriptBytes;
        filter.receive_timeout = std::chrono::seconds(10);
        filter.client_certificate_choice = kovplatform::ClientCertificateChoice::None;
        kovplatform::HttpClient client(std::move(filter));
        kovplatform::HttpRequest request;
        request.uri = pacUrl;
        kovplatform::HttpResponse response = client.send(request);
        if (response.is_success_status())
            script = std::move(response.body);
        else
            KOV_ERROR("The PAC file at %s was not given: status %d\n", kovplatform::printable_text(pacUrl, 256).c_str(),
                      response.status);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot fetch the PAC file at %s, error 0x%X: %s\n", kovplatform::printable_text(pacUrl, 256).c_str(),
                  error.code(), error.what());
        // Nothing is stored after a failed transfer, so the next call for this URL tries again.
        return {};
    }
    // URL, text and failure mark change under one lock, so a reader never sees the new URL with
    // the old text. A newly fetched script starts without the mark of the one before.
    std::lock_guard lock(m_csDiscoveryTexts);
    m_proxySettings.pacScriptUrl = pacUrl;
    m_proxySettings.pacScript = script;
    m_proxySettings.pacScriptFailed = false;
    return script;
}

// Returns the script's raw answer, or nullopt when there is no script, it failed before, it fails
// now or the evaluation is cancelled. ChooseProxy then falls back to the static record.
std::optional<std::string> CKovMSServiceWin10::PacAnswer(const std::string& pacUrl, const std::string& url,
                                                         const std::string& host) {
    const std::string script = PacScript(pacUrl);
    if (script.empty())
        return std::nullopt;
    {
        std::lock_guard lock(m_csDiscoveryTexts);
        if (m_proxySettings.pacScriptFailed) {
            KOV_DEBUG("The PAC script failed earlier in this connect; it is not evaluated for %s\n",
                      kovplatform::printable_text(host, 256).c_str());
            return std::nullopt;
        }
    }
    kovplatform::PacEvaluationOptions options;
    options.cancel_fd = kov_connect_cancel_fd();  // a Disconnect ends the evaluation
    // Runs without the lock, since a script can take long.
    kovplatform::PacEvaluation evaluation = kovplatform::pac_find_proxy(script, url, host, options);
    if (evaluation.answer)
        return evaluation.answer;
    // A cancelled evaluation says nothing about the script, so it is not marked as failed.
    if (evaluation.cancelled) {
        KOV_DEBUG("The PAC script's evaluation for %s was cancelled\n", kovplatform::printable_text(host, 256).c_str());
        return std::nullopt;
    }
    KOV_ERROR("The PAC script gives no answer for %s: %s; it is set aside for the rest of this connect\n",
              kovplatform::printable_text(host, 256).c_str(), evaluation.failure.c_str());
    std::lock_guard lock(m_csDiscoveryTexts);
    // The lock was free during the evaluation, and another thread may have stored the script of
    // another URL; that one must not inherit this failure.
    if (m_proxySettings.pacScriptUrl == pacUrl)
        m_proxySettings.pacScriptFailed = true;
    return std::nullopt;
}

// Fills in the filter's no-proxy list and proxy for one request. A usable PAC choice wins over the
// static record, DIRECT included.
void CKovMSServiceWin10::ChooseProxy(const std::string& url, const std::string& host,
                                     kovplatform::HttpClientFilter& filter) {
    const KovProxyTexts active = GetActiveProxyTexts();
    ProxyParams record = GetProxyParams();
    // Wipes the local copy of the password on every way out, the early returns too. Declared after
    // record, it is destroyed first, while its reference is still valid.
    struct Wipe {
        ProxyParams& record;
        ~Wipe() { kov_wipe_bytes(record.password, sizeof record.password); }
    } wipe{record};
    // Set before any proxy is chosen, so the list goes with the script's proxy as well as with the
    // static one.
    if (!active.bypass.IsEmpty()) {
        std::string skipped;
        filter.no_proxy = kov_proxy_bypass_to_no_proxy(active.bypass.c_str(), &skipped);
        if (!skipped.empty())
            KOV_DEBUG("Proxy bypass entries the client cannot apply: %s\n",
                      kovplatform::printable_text(skipped, 512).c_str());
    }
    if (active.autoDetect && active.pacUrl.IsEmpty())
        KOV_DEBUG("Proxy auto-detect is on, but this client looks up no proxy by itself; the static proxy applies\n");
    if (!active.pacUrl.IsEmpty()) {
        std::optional<std::string> answer = PacAnswer(active.pacUrl.c_str(), url, host);
        std::optional<kovplatform::PacChoice> choice =
            answer ? kovplatform::pac_first_choice(*answer) : std::nullopt;
        if (choice) {
            KOV_DEBUG("The PAC script chooses %s for %s\n",
                      choice->direct ? "DIRECT" : (choice->host + ":" + std::to_string(choice->port)).c_str(),
                      kovplatform::printable_text(host, 256).c_str());
            // Leaves filter.proxy untouched; falling through would send the request to the static
            // proxy against the script's choice.
            if (choice->direct)
                return;
            // Another proxy than the record's gets no credentials: they
            // belong to the record's proxy alone.
            if (is_record_proxy(*choice, record)) {
                filter.proxy = kovplatform::HttpProxy(choice->host, choice->port, record.user, record.password);
            } else {
                filter.proxy = kovplatform::HttpProxy(choice->host, choice->port);
                if (record.user[0] || record.password[0])
                    KOV_DEBUG("The PAC script's proxy is not the configured proxy; it gets no proxy credentials\n");
            }
            return;
        }
        if (answer)
            KOV_ERROR("The PAC script gives no usable choice for %s (%s); the static proxy settings apply\n",
                      kovplatform::printable_text(host, 256).c_str(), kovplatform::printable_text(*answer, 256).c_str());
        else
            KOV_DEBUG("The PAC script gives no choice for %s; the static proxy settings apply\n",
                      kovplatform::printable_text(host, 256).c_str());
    }
    // Reached without a PAC URL, without an answer, or with an answer that holds no usable choice.
    if (kov_proxy_in_use(&record))
        filter.proxy = kovplatform::HttpProxy(record.host, record.port, record.user, record.password);
}
