// Requests that act on the host: a fresh HIP check, disabling the agent
// (guarded by the administrator's passcode) and importing a client
// certificate for certificate logins.
#include <cstring>
#include <string>
#include <vector>

#include "service/kov_disable_log.h"
#include "gateway/CKovGatewayList.h"
#include "hip/CKovHipCollect.h"
#include "service/CKovMSService.h"
#include "config/CKovPortalCfg.h"
#include "CKovRegKey.h"
#include "CObjDB.h"
#include "certs/kov_client_cert_import.h"
#include "kov_cred_text.h"
#include "kov_log.h"
#include "kov_password.h"
#include "kov_paths.h"
#include "kov_protected_file.h"
#include "kov_server_msg.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"

namespace {

// Carries out three client requests against the host and the running service. The HIP check and
// the certificate import answer on the request's socket, whereas disabling the agent reports only
// through its return value. Disabling passes its refusal checks first and then changes shared
// state under the request lock, ending with the threads stopped. An import leaves two files in the
// local folder, the certificate as PKCS#12 and its encrypted passcode, and its result is set
// before the reply goes out.
constexpr char kClientCertFile[] = "kov_client_cert.pfx";
constexpr char kClientCertPasscodeFile[] = "kov_client_cert_passcode.dat";
// Room for the encrypted passcode in bytes; it is handed to kov_set_password as the capacity of
// the buffer.
constexpr size_t kPasscodeCipherRoom = 1024;

// The local-folder path of a file name (the bare name without a folder).
std::string local_file(const char* name) {
    std::string path;
    try {
        path = kov_full_path(name);
    } catch (const kovplatform::PlatformError&) {
        path = name;
    }
    KOV_DEBUG("full path is %s\n", path.c_str());
    return path;
}

}  // namespace

// Raises the manual check before the missing patch check and answers without waiting for either.
// The acknowledgement is sent even when there is no collector, so it confirms the request and not
// a finished check.
int CKovMSService::ProcessServerHip(int socket) {
    KOV_DEBUG("ServerThread: ProcessServerHip\n");
    KOV_DEBUG("Set hip check event.\n");
    if (m_hipCollect) {
        m_hipCollect->RequestManualCheck();
        KOV_DEBUG("Set hip missing patch check event.\n");
        m_hipCollect->RequestMissingPatchCheck();
    }
    return SendResponseToClient(socket, KOV_SERVER_HIP_ACK);
}

int CKovMSService::ProcessServerDisableAgent(CObjDB* request) {
    KOV_DEBUG("----Disable starts----\n");
    if (!request || !request->GetRootNode()) {
        KOV_ERROR("objdb is NULL.\n");
        return -1;
    }
    // This local setting refuses the request before the passcode is looked at. Only a value that
    // atoi reads as 1 blocks; a missing value or a text such as "yes" reads as 0 and does not.
    if (atoi(CKovRegKey::ReadText("KovQvS", "block-tavro-disabling", 32).c_str()) == 1) {
        KOV_ERROR("Tavro disabling was blocked.\n");
        return -1;
    }
    const char* pwd = request->GetString("pwd");
    if (pwd && pwd[0]) {
        if (!m_credentials.DisablePasscodeMatches(pwd)) {
            KOV_ERROR("Tavro disabling was blocked due to signature mismatch.\n");
            return -1;
        }
    }
    // From here on the request is no longer refused: later failures, such as an unwritten record,
    // are logged and the disabling goes on.
    SetThreadsQuitEvent();
    AddDisableHistory(true);

    // Held until the method returns, so the state changes, the gateway logout and StopThreads all
    // run under the request lock.
    CKovRequestLockGuard lock(m_csRequest);
    RaiseNetworkDiscoverSN();
    m_gatewayChoice.SetListedInStatus(false);
    UpdateDisableQvSetting(1);
    UpdateDisableQv(1);
    m_discoveryState.SetDisconnectFlag(true);

    // The record keeps the request without its passcode.
    char* printed = nullptr;
    // Printing fills in both the buffer and its length, and the length is needed again to wipe and
    // free the buffer.
    uint32_t printedLength = 0;
    bool recorded = false;
    if (kov_obj_xml_print_to_buf(request->GetStats(), request->GetRootNode(), &printed, &printedLength) == 0 && printed) {
        CString withoutPasscode = kov_remove_password_from_xml(printed);
        // The printed text still holds the passcode, so it is overwritten before the memory is
        // given back; only the stripped copy reaches the log file. Wiping after the free would
        // touch memory that is no longer owned.
        kov_wipe_bytes(printed, printedLength);
        kov_obj_xml_free_buf(request->GetStats(), printed, printedLength);
        recorded = kov_write_text_to_file(kDisableLogFile, 0, withoutPasscode.c_str());
    }
    if (recorded)
        KOV_DEBUG("disable agent message is recorded in the file %s.\n", kDisableLogFile);
    else
        KOV_ERROR("failed to record disable agent message in the file %s.\n", kDisableLogFile);
    CheckAgentDisableLog();

    // The tunnel is disconnected before the gateways are logged out, and both happen before
    // StopThreads.
    if (m_gwList) {
        m_gwList->Disconnect(1, "Disable");
        m_gwList->LogoutGateways("Agent is disabled");
    }
    // A disabled agent holds no traffic back: a showing lock-down notice goes.
    if (IsLockDownNotificationShowing())
        ClearLockDownNotification();
    UpdateTunnelStatusForDem("disabled");
    if (auto cfg = GetPortalConfig())
        cfg->SetAttrValue("version", m_device.m_strProductVersion.c_str());
    StopThreads();
    LogEventInfo("Tavro app is disabled.\n");
    return 0;
}

int CKovMSService::ProcessServerImportClientCert(int socket, CObjDB* request, bool fromPlugin) {
    KOV_DEBUG("ProcessServerImportClientCert Enter\n");
    bool ok = false;
    // Records the error text only; it does not leave the method. The if-else chain does that work,
    // keeping ok false on each failing branch so that all of them reach the common reply at the
    // end.
    auto fail = [this](const char* error) { SetLastError(error, 0, nullptr, nullptr); };
    // Both texts are read before the request is checked, hence the null guards; a missing text
    // stays null and is caught by the second branch.
    const char* path = request ? request->GetString("client-cert-path") : nullptr;
    const char* passcode = request ? request->GetString("client-cert-passcode") : nullptr;

    if (!request || !request->GetRootNode()) {
        KOV_ERROR("objdb is NULL.\n");
    } else if (!path || !passcode) {
        KOV_ERROR("ProcessServerImportClientCert(): Client Cert file path or passcode is missing.\n");
        fail(": Missing input parameter!");
    } else if (!IsFileExist(path)) {
        KOV_ERROR("ProcessServerImportClientCert(): Client Cert file %s doesn't exist!\n", path);
        fail(": client cert file doesn't exist!");
    } else if (!fromPlugin && !kov_path_inside(path, local_file(nullptr))) {
        // The client gets the same error text as for a file that does not exist; only the log
        // tells the two cases apart. The folder rule is skipped for a request from the plugin.
        KOV_ERROR("ProcessServerImportClientCert(): Client Cert file %s is outside the local folder\n", path);
        fail(": client cert file doesn't exist!");
    } else {
        const std::string destination = local_file(kClientCertFile);
        KovCertFileKind kind = kov_cert_file_kind(path);
        if (kind == KovCertFileKind::Unreadable) {
            KOV_ERROR("Error opening file %s\n", path);
            fail(": Failed to open the client cert file!");
        } else if (kind == KovCertFileKind::Pkcs12) {
            // The passcode is tried before the copy, so a wrong one leaves a previously imported
            // certificate file untouched.
            if (!kov_pkcs12_check_passcode(path, passcode)) {
                KOV_ERROR("Error parsing PKCS#12 file\n");
                fail(": passcode is not correct!");
            } else if (kov_util_copy_file(path, destination.c_str()) != 0) {
                KOV_ERROR("failed to copy the client cert file %s\n", path);
                fail(": failed to copy the client cert file!");
            } else {
                ok = true;
            }
        } else {
            // Each readable file that is not PKCS#12 is taken as PEM and converted, so that the
            // destination holds PKCS#12 whichever form was given.
            KOV_INFO("Try to import a non-PKCS#12 client cert\n");
            if (!kov_pem_to_pkcs12(path, passcode, destination)) {
                KOV_ERROR("failed to serialize PEM cert (%s) into pkcs12 client cert\n", path);
                fail(": PEM client cert file cannot be converted into a PKCS12 cert!");
            } else {
                ok = true;
            }
        }
        if (ok) {
            std::vector<unsigned char> cipher(kPasscodeCipherRoom, 0);
            // Goes in as the buffer's capacity, 1024, and is used afterwards as the number of
            // cipher bytes to write, so the file does not carry the unused zero bytes.
            uint32_t cipherLength = static_cast<uint32_t>(cipher.size());
            if (!kov_set_password(passcode, cipher.data(), &cipherLength)) {
                KOV_ERROR("failed to encrypt client cert passcode\n");
                fail(": Failed to encrypt client cert passcode!");
                ok = false;
            } else {
                std::string passcodeFile = local_file(kClientCertPasscodeFile);
                // The cipher is binary and may contain zero bytes, so it is written by length and
                // in binary mode.
                if (kov_util_buf_to_file(passcodeFile.c_str(), cipher.data(), cipherLength, "wb") != 0) {
                    KOV_ERROR("failed to store the client cert passcode %s\n", passcodeFile.c_str());
                    fail(": Failed to store passcode!");
                    ok = false;
                }
            }
        }
    }
    // The request's texts, the passcode among them, are wiped when the
    // request is freed.
    m_certificates.SetImportResult(ok);
    // The reply is sent on success and failure alike, after the error text and the import result
    // have been set.
    SendResponseToClient(socket, KOV_SERVER_IMPORT_CERTIFICATE);
    return ok ? 0 : -1;
}
