// The two HIP requests of one gateway ("hipreportcheck.esp" with the
// report's digest, "hipreport.esp" with the report) over the gateway's TLS
// connection, the re-login after a refused cookie, the personalisation of
// the report and its log file.
#include <cstring>
#include <string>

#include "gateway/CKovGateway.h"
#include "hip/CKovHipResp.h"
#include "hip/kov_hip_send_fence.h"
#include "gateway/kov_gateway_record_host.h"
#include "kov_form_fields.h"
#include "kov_log.h"
#include "kov_paths.h"
#include "kov_secret_mask.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/private_files.h"
#include "kovplatform/secret_text.h"
#include "kov_device_identity.h"

namespace {

// Compared as a whole with the answer's error text; no other refusal leads to a new login.
constexpr char kInvalidCookie[] = "Invalid authentication cookie";
// Resends after the first send, so one call sends at most four requests.
constexpr int kMaxResends = 3;

// The search goes on behind the inserted text. That matters where the new text holds the old one,
// as with "%26" and "%26amp%3b": searching from the same place would never end. For the same
// reason the searched text must not be empty.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The encoded XML special characters as encoded entities.
std::string encoded_entities(std::string text) {
    // The ampersand must come first, because the other replacements insert "%26" themselves: "%3c"
    // becomes "%26lt%3b", which a later ampersand step would turn into "%26amp%3blt%3b". Only
    // lower-case escapes are matched; "%3C" stays as it is.
    replace_all(text, "%26", "%26amp%3b");
    replace_all(text, "%3c", "%26lt%3b");
    replace_all(text, "%3e", "%26gt%3b");
    replace_all(text, "%27", "%26apos%3b");
    replace_all(text, "%22", "%26quot%3b");
    return text;
}

// Replaces the text of the first <name>...</name>; false when absent.
bool replace_element(std::string& report, const char* name, const std::string& value) {
    // The tag is matched literally, so an element with attributes counts as absent.
    const std::string open = std::string("<") + name + ">";
    const std::string close = std::string("</") + name + ">";
    size_t at = report.find(open);
    if (at == std::string::npos)
        return false;
    size_t from = at + open.size();
    size_t end = report.find(close, from);
    if (end == std::string::npos)
        return false;
    // Only the text between the tags changes; both tags stay. On the false returns above the
    // report is untouched.
    report.replace(from, end - from, value);
    return true;
}

// The report as a form value: the service encoded it already (its head
// holds encoded texts, a "+" there is an encoded space); a raw "&" would end
// the value and add a field, so it is escaped.
std::string report_form_value(const std::string& report) {
    std::string value = report;
    replace_all(value, "&", "%26");
    return value;
}

}  // namespace

// Works on a copy. Without a user-name element the report goes back unchanged, whereas a missing
// domain element is accepted. The values are put in with their markup characters as encoded
// entities because report_form_value later escapes nothing but a raw "&".
std::string CKovGateway::PersonalizeHipReport(const std::string& report) const {
    std::string out = report;
    const char* user = bUseCCUser ? m_szCCUserName : m_userName;
    if (!replace_element(out, "user-name", encoded_entities(user)))
        return report;
    replace_element(out, "domain", encoded_entities(m_szDomain));
    return out;
}

// Keeps only the latest report, since mode "w" empties the file first. A null text leaves an empty
// file. Failing to find the path or to open the file gives -1.
int CKovGateway::WriteHipReport(const char* text) {
    std::string path;
    // Building the path can throw; the exception is turned into the same -1 as a failed open.
    try {
        path = kov_full_path("kov_qv_hrpt.xml");
    } catch (const std::exception& error) {
        KOV_ERROR("cannot open HIP report log file %s\n", "kov_qv_hrpt.xml");
        return -1;
    }
    FILE* file = kovplatform::fopen_private(path, "w");
    if (!file) {
        KOV_ERROR("cannot open HIP report log file %s\n", path.c_str());
        return -1;
    }
    fputs(text ? text : "", file);
    fclose(file);
    return 0;
}

// Builds the complete HTTP request, header and form body, for the check or for the report. It also
// clears m_bReportLatency, so building a request changes the gateway's state. The returned string
// holds the cookie, which is why the caller keeps it in a KovSecretText.
std::string CKovGateway::BuildHipRequest(const char* digest, const std::string& report, bool check) {
    const char* user = bUseCCUser ? m_szCCUserName : m_userName;
    KOV_DEBUG("bUseCCUser=%d, ccUserName=%s, m_userName=%s\n", bUseCCUser, m_szCCUserName, m_userName);
    KovPlainCookie cookie;
    GetAuthCookie(cookie);
    KOV_DUMP("SendHipReportNReceive report latency: pre=%d, post=%d, needToReport=%d, bHipReportCheck=%d\n",
             m_nPreTunnelLatency, m_nPostTunnelLatency, m_bReportLatency, check ? 1 : 0);
    std::string clientIp = m_szClientIP;
    std::string clientIpv6 = m_szClientIPv6;
    // For the gateway that carries the connected tunnel, the host's preferred tunnel addresses
    // replace the ones recorded at this gateway.
    if (CarriesConnectedTunnel()) {
        clientIp = m_host->PreferredTunnelIpv4().c_str();
        clientIpv6 = m_host->PreferredTunnelIpv6().c_str();
    }
    KovFormFields fields;
    fields.emplace_back("user", kov_form_encode_once(user));
    fields.emplace_back("domain", kov_form_encode_once(m_szDomain));
    fields.emplace_back("portal", kov_form_encode_once(m_pszPortal ? m_pszPortal : ""));
    fields.emplace_back("authcookie", kov_form_encode_once(cookie.text));
    // The plain cookie is needed no longer once its encoded copy is in the fields; that copy is
    // wiped in turn after the join.
    cookie.Wipe();
    fields.emplace_back("client-ip", kov_form_encode_once(clientIp));
    fields.emplace_back("client-ipv6", kov_form_encode_once(clientIpv6));
    fields.emplace_back("computer", kov_form_encode_once(m_host->DeviceIdentity().GetComputerName()));
    // The check sends the digest alone and the report request sends the whole text. The report
    // skips kov_form_encode_once, as it arrives encoded.
    if (check)
        fields.emplace_back("md5", kov_form_encode_once(digest ? digest : ""));
    else
        fields.emplace_back("report", report_form_value(report));
    // This field and "jailbroken" are left out when empty, while host-id and serialno are sent
    // even without a value.
    if (const CString mobileId = m_host->DeviceIdentity().GetMobileId(); !mobileId.IsEmpty())
        fields.emplace_back("mobile-id", kov_form_encode_once(mobileId.c_str()));
    if (const CString jailBroken = m_host->DeviceIdentity().GetJailBroken(); !jailBroken.IsEmpty())
        fields.emplace_back("jailbroken", kov_form_encode_once(jailBroken.c_str()));
    fields.emplace_back("host-id", kov_form_encode_once(m_host->DeviceIdentity().GetHostId().c_str()));
    fields.emplace_back("serialno", kov_form_encode_once(m_host->DeviceIdentity().GetSerialNumber().c_str()));
    KovSecretText body(kov_form_join(fields));
    kov_form_wipe(fields);
    // Latencies travel with the check only, for example
    // "&pretunnellatency=40ms&posttunnellatency=55ms". They have to be appended before the header
    // is made, because Content-Length is taken from the finished body.
    if (check && m_bReportLatency) {
        char latency[512];
        kov_snprintf(latency, sizeof latency, "&pretunnellatency=%dms&posttunnellatency=%dms", m_nPreTunnelLatency,
                     m_nPostTunnelLatency);
        KOV_DEBUG("latency report data=%s\n", latency);
        body.text += latency;
    }
    // The Host header prefers the private address when m_bNlb is set, then the IPv6 text, then the
    // plain remote host; a null one becomes an empty value.
    const char* host = m_bNlb ? m_szPrivateIP.c_str() : m_bUseIpv6 ? m_szRemoteHostV6 : m_pszRemoteHost;
    std::string request = std::string("POST /ssl-vpn/") + (check ? "hipreportcheck.esp" : "hipreport.esp") +
                          " HTTP/1.1\r\nAccept: */*\r\nContent-Length: " + std::to_string(body.text.size()) +
                          "\r\nConnection: Keep-Alive\r\nContent-Type: application/x-www-form-urlencoded\r\nHost: " +
                          (host ? host : "") + "\r\nUser-Agent: " + m_host->DeviceIdentity().GetUserAgent().c_str() + "\r\n\r\n" +
                          body.text;
    KOV_DEBUG("using https to send hip report %sto gateway %s\n", check ? "check " : "", GetHost());
    // Cleared on every build, for a report as well as a check, so a resend carries no latencies
    // unless the flag was set again in between.
    m_bReportLatency = 0;
    return request;
}

// Sends one request and repeats it after each successful re-login, until JudgeHipAnswer gives a
// final verdict or ReloginForHip declines. The serial is the discovery's number at the start of
// the round; once it differs, the round is outdated and ends with false.
bool CKovGateway::SendHipReportNReceive(const char* digest, const std::string& report, bool check,
                                        CKovHipResp& answer, std::string* answerText, int serial) {
    KOV_DEBUG("SendHipReportNReceive()\n");
    if (!m_host || !answerText || report.empty() || (check && !digest)) {
        KOV_ERROR("Invalid parameter.\n");
        return false;
    }
    const char* what = check ? "check" : "";
    for (int retries = 0;;) {
        // Built anew in each pass because the re-login may have brought a new cookie.
        KovSecretText request(BuildHipRequest(digest, report, check));
        char* raw = nullptr;
        int sent;
        {
            // A logout raises the number first: from the check to the end
            // of the exchange no logout goes out (it ends this exchange).
            KovHipSendFence::Passage passage(m_host->HipSendFence());
            // Read inside the passage: read before it, the number could change between the
            // comparison and the send.
            int now = m_host->DiscoveryTrigger().Serial();
            if (now != serial) {
                KOV_DEBUG("Network discover SN changed from %u to %u. Skip sending hip report%s to gateway %s\n",
                          static_cast<unsigned>(serial), static_cast<unsigned>(now), check ? " check" : "", GetHost());
                return false;
            }
            KOV_DEBUG("Network discover SN %u remains same.\n", static_cast<unsigned>(serial));
            sent = SendNReceive(!IsServerCertVerified(), request.text.c_str(), &raw, false);
        }
        if (sent != 0) {
            KOV_INFO("SendNReceive() failed.\n");
            // A transport failure with a known error is wrapped as a response document, its text
            // escaped to keep the XML well formed. Without one, the caller's text stays as it was.
            CString error = m_host->AgentNotifier().GetLastError();
            if (!error.IsEmpty())
                *answerText = "<response status=\"error\"><error>" + kov_util_xml_escape(error.c_str()) +
                              "</error></response>";
            return false;
        }
        // Noted before null turns into an empty string: JudgeHipAnswer treats no answer and an
        // empty answer differently.
        const bool hadAnswer = raw != nullptr;
        KovSecretText text(raw ? raw : "");
        // The buffer belongs to this method, and its text is wiped before the memory is given
        // back.
        if (raw)
            kov_wipe_string(raw);
        delete[] raw;
        int verdict = JudgeHipAnswer(what, text.text, hadAnswer, answer, check);
        if (verdict >= 0) {
            *answerText = text.text;
            return verdict == 1;
        }
        // A refused cookie of an external gateway: log in again and resend.
        if (!ReloginForHip(serial, ++retries, what))
            return false;
    }
}

// The verdict is 1 for accepted, 0 for a final failure and -1 for a refused cookie that is worth a
// new login. The texts logged here pass through the secret mask first.
int CKovGateway::JudgeHipAnswer(const char* what, const std::string& text, bool hadAnswer, CKovHipResp& answer,
                                bool check) {
    KOV_DEBUG("Gateway %s, response to the hip report %s:\n%s\n", GetHost(), what,
              kovplatform::printable_text(kov_mask_secrets_for_log(text)).c_str());
    KOV_INFO("sent HIP report %s to %s.\n", what, GetHost());
    if (!hadAnswer) {
        KOV_ERROR("*ppszHipNotification is NULL. Gateway %s\n", GetHost());
        // No answer at all counts as accepted, with an empty text. For the check,
        // SendHipReportToGateway turns that empty text into a failure; for the report it stands.
        return 1;
    }
    if (answer.ParseResponse(text.c_str()) != 0) {
        KOV_ERROR("Invalid hip report %s response from gateway %s. Message: %s\n", what, GetHost(),
                  kovplatform::printable_text(kov_mask_secrets_for_log(text)).c_str());
        return 0;
    }
    const char* status = answer.GetStatus();
    if (!status) {
        KOV_ERROR("Error getting status of the HIP report %s response from gateway %s \n", what, GetHost());
        return 0;
    }
    KOV_DEBUG("Response status of HIP report %s is %s, gateway %s\n", what,
              kov_mask_secrets_for_log(status).c_str(), GetHost());
    if (answer.IsSuccess()) {
        KOV_DEBUG("Hip report %s returns success.\n", what);
        return 1;
    }
    // Gives an empty text for an absent element, so the "%s" arguments below never get a null.
    auto text_of = [&](const char* name) { return kov_mask_secrets_for_log(answer.Text(name) ? answer.Text(name) : ""); };
    const char* sentName = check ? "md5" : "report";
    // For a refused report the last value is left empty, which keeps the report itself out of this
    // log line.
    KOV_ERROR("non-success status of the HIP report %s response from gateway %s, user %s, portal %s, client-ip %s, "
              "error %s, %s %s \n",
              what, GetHost(), text_of("user").c_str(), text_of("portal").c_str(), text_of("client-ip").c_str(),
              text_of("error").c_str(), sentName, check ? text_of(sentName).c_str() : "");
    const char* error = answer.Text("error");
    if (!error || std::strcmp(error, kInvalidCookie) != 0)
        return 0;
    // On the internal network the login is not repeated from here; the host is only told that the
    // cookie is invalid, and the verdict is final.
    if (m_host->OnInternalNetwork()) {
        KOV_DEBUG("Invalid authentication cookie, skip re-login to the gateway %s for internal network\n", GetHost());
        m_host->MarkInternalHipCookieInvalid();
        return 0;
    }
    KOV_DEBUG("Invalid authentication cookie for gateway %s.\n", GetHost());
    return -1;
}

// True means that the login succeeded and one more send is allowed. The serial is compared before
// the request lock is taken, so an outdated round does not wait for it. If the number changes
// during the wait or the login, the comparison before the next send catches it.
bool CKovGateway::ReloginForHip(int serial, int retries, const char* what) {
    int now = m_host->DiscoveryTrigger().Serial();
    if (now != serial) {
        KOV_DEBUG("Network discover SN changed from %u to %u. \n", static_cast<unsigned>(serial),
                  static_cast<unsigned>(now));
        return false;
    }
    KOV_DEBUG("Network discover SN %u remains same.\n", static_cast<unsigned>(serial));
    // Held until the return, so it covers the standby test and the login; the resend happens after
    // it is left.
    CKovRequestLockGuard request(m_host->Signals().RequestLock());
    if (m_host->Mode().InModernStandby()) {
        KOV_DEBUG("Skip re-login to the gateway for modern standby.\n");
        return false;
    }
    KOV_DEBUG("Invalid authentication cookie, try to re-login to the gateway %s for external network\n", GetHost());
    if (!RetrieveGatewayInfoWithSession(false)) {
        KOV_ERROR("Failed to re-login to the gateway %s\n", GetHost());
        return false;
    }
    KOV_DEBUG("Successfully re-login to the gateway %s\n", GetHost());
    // Tested after the login: with a limit of 3, the fourth refusal still logs in again, but the
    // request is not sent a fourth time over.
    if (retries > kMaxResends) {
        KOV_ERROR("Already tried %d times, stop to send hip report %s to gateway %s\n", retries, what, GetHost());
        return false;
    }
    KOV_DEBUG("%d time retry to send hip report %s to gateway %s\n", retries, what, GetHost());
    return true;
}
