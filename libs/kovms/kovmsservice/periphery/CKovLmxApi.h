#pragma once
// One upload to the cloud log service: the registrar names the upload
// server; each file then goes up in three steps (start, PUT to the signed
// URL, completion). Built by its caller for one upload and used on the
// caller's thread only.
#include <memory>
#include <string>

#include "kovplatform/secret_text.h"
#include "periphery/kov_lmx_wire.h"

class CKovHttpsClient;
class IKovPeripheryHost;
class KovProxyRecord;

namespace kovplatform {
class Event;
}

// What an upload sends: the troubleshooting copies only, or those and then
// the diagnostics report with the debug log archive.
enum LmxUploadType : int { LMX_UPLOAD_TROUBLESHOOTING = 0, LMX_UPLOAD_DIAGNOSTICS = 1 };

// The registrar asked when the settings name none: a deployment sets the
// "kov-lmx-server-registrar" value of "Settings".
inline constexpr char KOV_LMX_DEFAULT_REGISTRAR[] = "lmx-registrar.invalid";

class CKovLmxApi;

// An upload object for the host with the proxy record copied into its
// front; null when it cannot be made.
std::unique_ptr<CKovLmxApi> kov_lmx_upload_for(IKovPeripheryHost* host, const KovProxyRecord& proxyRecord,
                                               kovplatform::Event* abort);

class CKovLmxApi {
public:
    // abort: signalled to end this upload (not consumed, not owned; may be
    // null). The host's threads-quit event ends it too.
    CKovLmxApi(IKovPeripheryHost* host, kovplatform::Event* abort);
    virtual ~CKovLmxApi();
    CKovLmxApi(const CKovLmxApi&) = delete;
    CKovLmxApi& operator=(const CKovLmxApi&) = delete;

    // The front whose proxy settings the caller fills; null when it could
    // not be made (every request then fails).
    CKovHttpsClient* GetHttpsClient() const { return m_httpsClient.get(); }

    // 0, or -1 / the failing step's result. debugLogPath: the archive of a
    // diagnostics upload (null or empty for none).
    int SendQvAppLogToLmx(LmxUploadType type, const char* debugLogPath);
    int SendFileToLmx(const std::string& reportId, const std::string& path, LmxFileKind kind);
    void RetrieveLmxServer();
    int PostUploadStart(const std::string& reportId, const std::string& path, LmxFileKind kind);
    int PutQvAppLogFile(const std::string& path, LmxFileKind kind);
    int PostUploadComplete();
    int SetHttpClientCert();
    bool CheckAbortEvent();

    const std::string& GetUploadServerUrl() const { return m_strServerUrl; }

private:
    // The troubleshooting copies: 0 when one went up, -1 when none was
    // there; failed: a copy did not go up (the result is its failure).
    int SendTroubleshootingCopies(const std::string& folder, bool& failed);
    int SendDiagnostics(const std::string& folder, const char* debugLogPath);
    void LogAnswer() const;

    std::string m_strRegistrarHost;
    std::string m_strServerUrl;
    std::unique_ptr<CKovHttpsClient> m_httpsClient;
    IKovPeripheryHost* m_service;
    std::string m_strClientCertPath;
    KovSecretText m_strSignedUrl;    // never logged
    KovSecretText m_strUploadToken;  // never logged
    kovplatform::Event* m_abortEvent;
    bool m_bAborted = false;
};
