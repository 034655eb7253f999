/*
 * Uploads report files and debug archives to an LMX server. SendQvAppLogToLmx asks the registrar
 * for the server, sends the troubleshooting copies and then, depending on the type, the
 * diagnostics. Each file takes three steps in SendFileToLmx: a start request that yields a signed
 * URL and a token, a PUT of the bytes to that URL, and a completion request that returns the
 * token. The steps share one HTTPS client, whose last status and content each step reads before
 * the next request, and each step is tried at most twice. The abort and quit events are checked
 * between the steps.
 */
#include "periphery/CKovLmxApi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "CKovHttpsClient.h"
#include "periphery/kov_periphery_host.h"
#include "CKovRegKey.h"
#include "kov_file_exists.h"
#include "kov_proxy_record.h"
#include "periphery/kov_debug_log_path.h"
#include "periphery/kov_lmx_transfer.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_paths.h"
#include "kovplatform/event.h"
#include "kovplatform/printable_text.h"

namespace {

constexpr size_t kMaxUploadBytes = 256u << 20;  // the largest file sent
constexpr const char* kTroubleshootingCopies[] = {"kov_qv_trb1_lmx.log", "kov_qv_trb_lmx.log"};

// The bytes of a regular file (no link followed), at most the bound; false
// when it cannot be read whole.
bool read_upload_file(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat info {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<size_t>(info.st_size) <= kMaxUploadBytes;
    if (ok) {
        out.resize(static_cast<size_t>(info.st_size));
        size_t got = 0;
        while (got < out.size()) {
            const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // A file that shrank or failed while being read comes out short and is refused; bytes
        // added after the size was taken are not sent.
        ok = got == out.size();
    }
    ::close(fd);
    return ok;
}

bool ok_status(int status) {
    return status == 200 || status == 204;
}

}  // namespace

// Returns null when no HTTPS client could be made, so the caller gets either an object with a
// client or nothing. The abort event is kept as a plain pointer and must outlive the upload.
std::unique_ptr<CKovLmxApi> kov_lmx_upload_for(IKovPeripheryHost* host, const KovProxyRecord& proxyRecord,
                                               kovplatform::Event* abort) {
    auto upload = std::make_unique<CKovLmxApi>(host, abort);
    if (!upload->GetHttpsClient())
        return nullptr;
    ProxyParams proxy = proxyRecord.Get();
    if (kov_proxy_in_use(&proxy))
        upload->GetHttpsClient()->SetProxy(proxy.host, proxy.port, proxy.user, proxy.password);
    // The local proxy record holds the password in clear and is wiped whether or not the proxy was
    // used.
    kov_clean_password(&proxy, sizeof proxy);
    return upload;
}

CKovLmxApi::CKovLmxApi(IKovPeripheryHost* host, kovplatform::Event* abort)
    : m_httpsClient(CKovHttpsClient::Create(abort)),
      m_service(host),
      m_strClientCertPath(kov_full_path("lmx_cc.pfx")),
      m_abortEvent(abort) {
    if (m_httpsClient && host) {
        const IKovPeripheryHost::HttpSettings settings = host->HttpClientSettings();
        m_httpsClient->m_connectTimeout = settings.connectTimeout;
        m_httpsClient->m_recvTimeout = settings.receiveTimeout;
        m_httpsClient->m_callerFlag = settings.callerFlag;
        m_httpsClient->m_measure = false;
    }
}

CKovLmxApi::~CKovLmxApi() = default;

// The result sticks: once either event has been seen set, later calls return true even if the
// event is reset. Both events may be null.
bool CKovLmxApi::CheckAbortEvent() {
    if (m_bAborted)
        return true;
    kovplatform::Event* quit = m_service ? m_service->Signals().QuitEvent() : nullptr;
    if ((m_abortEvent && m_abortEvent->is_set()) || (quit && quit->is_set())) {
        m_bAborted = true;
        KOV_DEBUG("LmxApi:abort event detected.\n");
    }
    return m_bAborted;
}

int CKovLmxApi::SetHttpClientCert() {
    if (!m_httpsClient || !m_service)
        return -1;
    const IKovPeripheryHost::Cipher stored = m_service->UploadCertPassphrase();
    const unsigned char* cipher = stored.bytes;
    const uint32_t cipherLength = stored.length;
    char passphrase[256] = {};
    uint32_t length = sizeof passphrase;
    // No stored cipher, a failed decryption and an empty passphrase are treated alike: the buffer
    // is wiped and the client's certificate settings stay as they were.
    if (cipherLength == 0 || !kov_get_password(cipher, cipherLength, passphrase, &length) || !passphrase[0]) {
        kov_clean_password(passphrase, sizeof passphrase);
        KOV_WARN("KovHttp: lmx client cert passphrase not found\n");
        return -1;
    }
    m_httpsClient->m_strClientCertPath = m_strClientCertPath;
    m_httpsClient->SetClientCertPassphrase(passphrase);
    kov_clean_password(passphrase, sizeof passphrase);
    return 0;
}

// Needs a client; the callers have checked that. It logs the whole content, so it is used only for
// answers that carry no secret.
void CKovLmxApi::LogAnswer() const {
    KOV_DEBUG("KovHttp: Response: status: %d\n", m_httpsClient->m_statusCode);
    KOV_DEBUG("KovHttp:     content Type: %s\n", kovplatform::printable_text(m_httpsClient->m_strContentType).c_str());
    KOV_DEBUG("KovHttp:          content: %s\n", kovplatform::printable_text(m_httpsClient->m_strContent).c_str());
}

void CKovLmxApi::RetrieveLmxServer() {
    m_strServerUrl.clear();
    if (!m_httpsClient)
        return;
    // The registrar is looked up only while it is unknown; later calls on this object keep the
    // first one, even if the setting changes.
    if (m_strRegistrarHost.empty()) {
        KOV_DEBUG("LmxApi: query registry for lmx registrar\n");
        const std::string stored = CKovRegKey::ReadText("Settings", "kov-lmx-server-registrar", 256);
        m_strRegistrarHost = stored.empty() ? KOV_LMX_DEFAULT_REGISTRAR : stored;
    }
    KOV_DEBUG("LmxApi: lmx registrar: %s\n", kovplatform::printable_text(m_strRegistrarHost).c_str());
    const std::string url = "https://" + m_strRegistrarHost + "/registry/v2/endpoint";
    kovplatform::Event* quit = m_service ? m_service->Signals().QuitEvent() : nullptr;
    SetHttpClientCert();
    kov_lmx_send(*m_httpsClient, LmxMethod::Get, url, nullptr, std::string(), quit);
    // A second try follows a failed status only. A 200 without the host name is not asked again.
    if (m_httpsClient->m_statusCode != 200 && !CheckAbortEvent()) {
        KOV_DEBUG("LmxApi: failed to get lmx server url, try again.\n");
        kov_lmx_send(*m_httpsClient, LmxMethod::Get, url, nullptr, std::string(), quit);
    }
    const std::string& answer = m_httpsClient->m_strContent;
    if (m_httpsClient->m_statusCode == 200) {
        std::string host = GetJsonString(answer.data(), answer.size(), "bulkreceiver");
        if (!host.empty())
            m_strServerUrl = "https://" + host;
    }
    if (!m_strServerUrl.empty())
        KOV_DEBUG("LmxApi: lmx server url: %s\n", kovplatform::printable_text(m_strServerUrl).c_str());
    else
        KOV_ERROR("LmxApi: failed to get lmx server url\n");
}

// Returns 200 only when both the signed URL and the token arrived. A 200 answer lacking either
// becomes 204, which SendFileToLmx takes as failure; -1 means that nothing was sent.
int CKovLmxApi::PostUploadStart(const std::string& reportId, const std::string& path, LmxFileKind kind) {
    // Wiped first, so that a failed start cannot leave the URL or token of the previous file for
    // the next steps.
    m_strSignedUrl.Wipe();
    m_strUploadToken.Wipe();
    if (!m_httpsClient)
        return -1;
    const LmxFileAnnouncement announced = kov_lmx_announcement(reportId.c_str(), path.c_str(), kind);
    const std::string body = kov_lmx_start_body(announced.fileName, announced.schema);
    if (body.empty())
        return -1;
    // Set again for each request of this kind, since the PUT of an earlier file has cleared the
    // certificate.
    SetHttpClientCert();
    kov_lmx_send(*m_httpsClient, LmxMethod::Post, m_strServerUrl + "/upload/start", "application/json", body,
                 m_service ? m_service->Signals().QuitEvent() : nullptr);
    KOV_DEBUG("KovHttp: Request: POST /upload/start\n");
    const int status = m_httpsClient->m_statusCode;
    KOV_DEBUG("KovHttp: Response: status: %d\n", status);
    // The answer carries the signed URL and the token: not logged.
    if (status != 200)
        return status;
    const std::string& answer = m_httpsClient->m_strContent;
    m_strSignedUrl = GetJsonString(answer.data(), answer.size(), "signedUrl");
    m_strUploadToken = GetJsonString(answer.data(), answer.size(), "uploadToken");
    // The client's copy of both secrets is wiped. This must stay behind the two extractions,
    // because answer refers to the same string.
    kov_clean_password(m_httpsClient->m_strContent.data(), m_httpsClient->m_strContent.size());
    return !m_strSignedUrl.empty() && !m_strUploadToken.empty() ? 200 : 204;
}

int CKovLmxApi::PutQvAppLogFile(const std::string& path, LmxFileKind kind) {
    KOV_DEBUG("KovHttp: fullPath: %s\n", kovplatform::printable_text(path).c_str());
    if (!m_httpsClient)
        return -1;
    // The request to the signed URL goes out without the client certificate; PostUploadComplete
    // sets it again.
    m_httpsClient->m_strClientCertPath.clear();
    m_httpsClient->SetClientCertPassphrase(nullptr);
    // The file is held in memory as a whole during the request, hence the bound in
    // read_upload_file.
    std::string bytes;
    if (!read_upload_file(path, bytes)) {
        KOV_ERROR("LmxApi: cannot read %s for the upload\n", kovplatform::printable_text(path).c_str());
        return -1;
    }
    // The report ID is left empty because only the content type is used here.
    const LmxFileAnnouncement announced = kov_lmx_announcement("", path.c_str(), kind);
    kov_lmx_send(*m_httpsClient, LmxMethod::Put, m_strSignedUrl.text, announced.contentType, bytes,
                 m_service ? m_service->Signals().QuitEvent() : nullptr);
    KOV_DEBUG("KovHttp: Request: PUT %s\n", "******");  // the signed URL is a secret
    KOV_DEBUG("KovHttp: Response: status: %d\n", m_httpsClient->m_statusCode);
    return m_httpsClient->m_statusCode;
}

int CKovLmxApi::PostUploadComplete() {
    if (!m_httpsClient)
        return -1;
    const KovSecretText body(kov_lmx_complete_body(m_strUploadToken.text));
    if (body.empty())
        return -1;
    SetHttpClientCert();
    const std::string url = m_strServerUrl + "/upload/complete";
    kov_lmx_send(*m_httpsClient, LmxMethod::Post, url, "application/json", body.text,
                 m_service ? m_service->Signals().QuitEvent() : nullptr);
    KOV_DEBUG("KovHttp: Request: POST %s\n", kovplatform::printable_text(url).c_str());
    LogAnswer();
    if (m_httpsClient->m_statusCode != 200)
        return m_httpsClient->m_statusCode;
    const std::string& answer = m_httpsClient->m_strContent;
    const std::string md5 = GetJsonString(answer.data(), answer.size(), "md5");
    KOV_DEBUG("KovHttp: file md5: %s\n", kovplatform::printable_text(md5).c_str());
    // The checksum's presence confirms the upload; without it a 200 becomes 204 and the caller
    // tries again.
    return md5.empty() ? 204 : 200;
}

// Returns 0 once all three steps have succeeded, otherwise -1. For example, start 204, start 200,
// PUT 204 and complete 200 make four requests and give 0; six requests is the most.
int CKovLmxApi::SendFileToLmx(const std::string& reportId, const std::string& path, LmxFileKind kind) {
    if (PostUploadStart(reportId, path, kind) != 200) {
        if (CheckAbortEvent())
            return -1;
        KOV_DEBUG("LmxApi: UploadStart failed, try again!\n");
        if (PostUploadStart(reportId, path, kind) != 200)
            return -1;
    }
    if (CheckAbortEvent())
        return -1;
    // Here 204 is a real server success. In the start and complete steps it marks an answer with
    // missing fields, so those accept 200 alone.
    if (!ok_status(PutQvAppLogFile(path, kind))) {
        if (CheckAbortEvent())
            return -1;
        KOV_DEBUG("LmxApi: UploadFile failed, try again!\n");
        // The second PUT reads the file afresh but uses the same signed URL.
        if (!ok_status(PutQvAppLogFile(path, kind)))
            return -1;
    }
    if (CheckAbortEvent())
        return -1;
    if (PostUploadComplete() == 200)
        return 0;
    if (CheckAbortEvent())
        return -1;
    KOV_DEBUG("LmxApi: UploadComplete failed, try again!\n");
    return PostUploadComplete() == 200 ? 0 : -1;
}

// The folder must end with a slash, as names are appended directly. The result is -1 both when
// there was nothing to send and when sending failed; failed tells the two apart.
int CKovLmxApi::SendTroubleshootingCopies(const std::string& folder, bool& failed) {
    failed = false;
    int result = -1;
    for (const char* name : kTroubleshootingCopies) {
        const std::string path = folder + name;
        if (!kov_file_exists(path.c_str())) {
            KOV_DEBUG("LmxApi: file %s not found\n", name);
            continue;
        }
        KOV_DEBUG("LmxApi: send file %s\n", name);
        const std::string reportId = ReadReportId(path.c_str());
        // Without a report ID the file can never be announced, so it is deleted rather than met
        // again on each run.
        if (reportId.empty()) {
            KOV_DEBUG("LmxApi: file %s does not have report id, remove it\n", name);
            ::unlink(path.c_str());
            continue;
        }
        result = SendFileToLmx(reportId, path, LMX_FILE_REPORT);
        // The first failure ends the loop; the file keeps its name and is found again by the next
        // run.
        if (result != 0) {
            KOV_WARN("LmxApi: failed to send file %s. Stop sending report now!\n", name);
            failed = true;
            return result;
        }
        KOV_DEBUG("LmxApi: file %s was sent, rename to old\n", name);
        // The new name keeps a sent file from being sent twice. A failed rename is logged but does
        // not undo the success.
        if (::rename(path.c_str(), (path + ".old").c_str()) != 0)
            KOV_ERROR("LmxApi: cannot rename %s, errno %d\n", name, errno);
        m_service->EventLog().Info("Troubleshooting log is sent to LMX with the report ID of %s.\n", reportId.c_str());
    }
    return result;
}

int CKovLmxApi::SendDiagnostics(const std::string& folder, const char* debugLogPath) {
    const std::string diagnostics = folder + "kov_qv_diag.log";
    if (!kov_file_exists(diagnostics.c_str())) {
        KOV_DEBUG("LmxApi: kov_qv_diag.log not found\n");
        return -1;
    }
    // The ID is read before anything is sent, because the archive goes out under the ID of the
    // diagnostic log.
    const std::string reportId = ReadReportId(diagnostics.c_str());
    if (reportId.empty()) {
        KOV_DEBUG("LmxApi: report id is empty in kov_qv_diag.log\n");
        return -1;
    }
    if (debugLogPath && debugLogPath[0]) {
        // Only an archive of the log folder is sent and deleted.
        std::string archive;
        if (!kov_debug_log_path_confined(debugLogPath, archive)) {
            KOV_DEBUG("LmxApi: debug log file not found, file: %s\n", kovplatform::printable_text(debugLogPath).c_str());
            return -1;
        }
        KOV_DEBUG("LmxApi: send debug log file: %s\n", kovplatform::printable_text(archive).c_str());
        // The archive is deleted whether or not it was sent, so a later call cannot send it again.
        // The diagnostic log follows only after the archive has arrived.
        const int result = SendFileToLmx(reportId, archive, LMX_FILE_ARCHIVE);
        ::unlink(archive.c_str());
        if (result != 0) {
            KOV_DEBUG("LmxApi: Failed to upload zip file. don't send kov_qv_diag.log then.\n");
            return result;
        }
    }
    KOV_DEBUG("LmxApi: send kov_qv_diag.log\n");
    const int result = SendFileToLmx(reportId, diagnostics, LMX_FILE_REPORT);
    if (result == 0)
        m_service->EventLog().Info("Diagnostic log is sent to LMX with the report ID of %s.\n", reportId.c_str());
    return result;
}

// Checks the service and the client once for the methods below it, which use them without a test
// of their own.
int CKovLmxApi::SendQvAppLogToLmx(LmxUploadType type, const char* debugLogPath) {
    if (!m_service || !m_httpsClient)
        return -1;
    if (!kov_file_exists(m_strClientCertPath.c_str())) {
        KOV_DEBUG("KovMS: lmx client cert not found\n");
        return -1;
    }
    RetrieveLmxServer();
    if (m_strServerUrl.empty())
        return -1;
    const std::string folder = kov_full_path(nullptr) + "/";
    KOV_DEBUG("KovMS: ### sendTsLog..., qvDataPath: %s \n", kovplatform::printable_text(folder).c_str());
    bool failed = false;
    const int result = SendTroubleshootingCopies(folder, failed);
    // Having no copies to send does not stop the diagnostics, although the result is then -1; a
    // copy that failed does.
    if (type == LMX_UPLOAD_TROUBLESHOOTING || failed)
        return result;
    return SendDiagnostics(folder, debugLogPath);
}
