// The dispatch of agent requests: the table of request kinds and the
// service's handlers, and the base send operation.
#include <cstring>
#include <optional>

#include "service/CKovListener.h"
#include "service/CKovMSService.h"
#include "service/kov_agent_request.h"
#include "CObjDB.h"
#include "kov_log.h"
#include "kov_secret_mask.h"
#include "kov_server_msg.h"
#include "kov_util.h"

namespace {

// Kinds whose request text is never written to the message log.
bool unlogged_kind(int kind) {
    // The test works on the kind number, so a new kind whose text carries a password or code has
    // to be added here; otherwise its text reaches the dump log with only the masking in between.
    return kind == KOV_SERVER_PORTAL || kind == KOV_SERVER_USER_CREDENTIAL || kind == KOV_SERVER_CHALLENGE ||
           kind == KOV_SERVER_MANUAL_GATEWAY || kind == KOV_SERVER_INVALID_GATEWAY_CREDENTIAL;
}

// Folds a handler's result into two values: anything negative is logged and becomes -1, while zero
// and positive results become 0, so -3 gives -1 and 3 gives 0.
int failed(int result, const char* message) {
    if (result < 0) {
        KOV_ERROR("%s", message);
        return -1;
    }
    return 0;
}

// Must run before the request is dispatched, because several handlers wipe the text in place.
void log_request(int kind, const char* text) {
    if (kind == KOV_SERVER_STATUS)
        KOV_DUMP("msgtype = %s\n", kov_server_msg_name(kind));
    else
        KOV_INFO("msgtype = %s\n", kov_server_msg_name(kind));
    // The level is checked first so that the masked copy of the text is built only when the dump
    // log is on.
    if (!unlogged_kind(kind) && kov_log_enabled(KOV_LEVEL_DUMP))
        KOV_DUMP("Received following message from UI\n%s\n", kov_mask_secrets_for_log(text).c_str());
}

// The received text of a request that carries a secret.
struct RequestText {
    // Borrowed from the caller of MsgHandler, not owned; the bytes are overwritten but not freed
    // here.
    char* text;
    int length;
    void Wipe() const {
        // Besides skipping an empty text, this keeps a negative length from turning into a huge
        // size_t.
        if (length > 0)
            kov_wipe_bytes(text, static_cast<size_t>(length));
    }
};

// The requests of the connection: its start, state, sign-in and gateway
// choice. Nothing when kind is none of them.
std::optional<int> dispatch_connection_request(CKovMSService& service, int socket, CObjDB* doc, int kind,
                                               const RequestText& secret) {
    // A value means the kind was handled here, even when that value is 0; only nullopt sends
    // MsgHandler on to the next table.
    switch (kind) {
    case KOV_SERVER_START:
        return 0;
    case KOV_SERVER_STOP:
        return failed(service.ProcessServerStop(socket, doc), "ProcessServerStop failed\n");
    case KOV_SERVER_STATUS:
        return failed(service.ProcessServerStatus(socket, doc), "ProcessServerStatus failed\n");
    case KOV_SERVER_CONNECT:
        return failed(service.ProcessServerConnect(socket), "ProcessServerConnect failed\n");
    case KOV_SERVER_DISCONNECT:
        return failed(service.ProcessServerDisconnect(socket), "ProcessServerDisconnect failed\n");
    case KOV_SERVER_STATISTICS:
        return failed(service.SendResponseToClient(socket, KOV_SERVER_STATISTICS), "ProcessServerStatistics failed\n");
    case KOV_SERVER_SLEEP:
        return failed(service.ProcessServerSleep(socket, doc), "ProcessServerSleep failed\n");
    case KOV_SERVER_USER_CREDENTIAL:
        // The wipe comes first so that the secret does not stay in the receive buffer while the
        // login runs or after it fails. The inputs are then read from doc, which therefore has to
        // hold its own copy of the text.
        secret.Wipe();
        KOV_DEBUG("ServerThread: ProcessServerUserCredential. Redirect to processServerPortal.\n");
        // Unlike HandlePortalRequest, this path neither forgets the server certificates nor
        // touches the stored portal request, and it passes 2 as the source instead of 0.
        return failed(service.ProcessServerPortal(socket, kov_login_inputs_from_request(*doc), 2),
                      "ProcessServerUserCredential failed\n");
    case KOV_SERVER_HIP:
        KOV_INFO("get hip message\n");
        return failed(service.ProcessServerHip(socket), "ProcessServerHip failed\n");
    case KOV_SERVER_CHALLENGE:
        secret.Wipe();
        return failed(service.ProcessServerChallenge(socket, kov_gateway_answer_from_request(*doc)),
                      "ProcessServerChallenge failed\n");
    case KOV_SERVER_SWITCH_OFF:
        // Set before the call so that ProcessServerSwitchOff already finds the flag. The kind then
        // gives -1 whatever the handler returned.
        service.SetPreviousSwitchOffMsg(true);
        service.ProcessServerSwitchOff();
        return -1;
    case KOV_SERVER_MANUAL_GATEWAY: {
        // The answer lives only until this case ends, so the pointer handed on is valid just for
        // the duration of the call.
        const KovGatewayAnswer answer = kov_gateway_answer_from_request(*doc);
        service.ProcessManualSetGateway(&answer, nullptr, true, true);
        return 0;
    }
    case KOV_SERVER_INVALID_GATEWAY_CREDENTIAL:
        secret.Wipe();
        return failed(service.ProcessServerInvalidGatewayCredential(socket, kov_gateway_answer_from_request(*doc)),
                      "ProcessServerChallenge failed for invalid gateway credential.\n");
    case KOV_SERVER_GATEWAY_CREDENTIAL_CANCEL:
        return failed(service.ProcessServerCancelGatewayLogin(socket, kov_gateway_answer_from_request(*doc)),
                      "ProcessServerCancelGatewayLogin failed\n");
    case KOV_SERVER_PORTAL_CERTIFICATE_VERIFICATION:
        return failed(service.ProcessServerPortalCertificateVerification(socket),
                      "ProcessServerPortalCertificateVerification failed\n");
    // These kinds need no work, but they are claimed here so that MsgHandler does not log them as
    // unknown.
    case KOV_SERVER_HTTPS_REQUEST:
    case KOV_SERVER_PING:
    case KOV_SERVER_WEBVIEW2_PID:
        return 0;
    default:
        return std::nullopt;
    }
}

// The requests of the agent's own: settings, upgrades, certificates and
// diagnostics. Nothing when kind is none of them.
std::optional<int> dispatch_agent_request(CKovMSService& service, int socket, CObjDB* doc, int kind) {
    // Reached only for kinds the connection table did not claim. Handlers whose outcome is dropped
    // give 0, so a 0 from this table does not prove that the work succeeded.
    switch (kind) {
    case KOV_SERVER_SETDEBUG:
        service.ProcessSetDebug(doc);
        return 0;
    case KOV_SERVER_DISABLE:
        return failed(service.ProcessServerDisableAgent(doc), "ProcessServerDisableAgent failed\n");
    case KOV_SERVER_DISK_ENCRYPTION:
        // The request is answered with the failure kind; -1 comes back only when that reply could
        // not be sent.
        return failed(service.SendResponseToClient(socket, KOV_SERVER_DISK_ENCRYPTION_FAIL),
                      "ProcessServerDiskEncryption failed\n");
    case KOV_SERVER_DISK_ENCRYPTION_FAIL:
        KOV_ERROR("KOV_SERVER_DISK_ENCRYPTION_FAIL is not supported at KovQvS.\n");
        return 0;
    case KOV_SERVER_UPGRADE:
        return failed(service.ProcessServerUpgrade(socket, doc), "ProcessServerUpgrade failed\n");
    case KOV_SERVER_SOFTWARE_UPGRADE:
        service.ProcessSoftwareUpgrade(doc->GetString("command-line"));
        return 0;
    case KOV_SERVER_REFRESH_CONFIGURATION:
        // Stricter than failed(): every non-zero result counts as a failure, so 1 gives -1 here
        // but would give 0 there.
        return service.ProcessServerRefreshConifguration(socket) != 0 ? -1 : 0;
    case KOV_SERVER_MDM_CONFIRM:
        service.ProcessMdmConfirm(doc);
        return 0;
    case KOV_SERVER_HELLO:
        service.ProcessServerHello(socket);
        return 0;
    case KOV_SERVER_IMPORT_CERTIFICATE:
        // A failed import is logged, yet the request still counts as handled.
        if (service.ProcessServerImportClientCert(socket, doc) < 0)
            KOV_ERROR("ProcessServerImportClientCert failed\n");
        return 0;
    case KOV_SERVER_SET_CONFIG:
        service.ProcessSetConfig(doc);
        return 0;
    case KOV_SERVER_FED_MANDATE_ACCEPT:
        service.ProcessServerFedMandate(doc);
        return 0;
    case KOV_SERVER_DEM_ENABLE:
        service.ProcessServerDemEnable(socket, doc);
        return 0;
    case KOV_SERVER_DEM_DISABLE:
        service.ProcessServerDemDisable(socket, doc);
        return 0;
    case KOV_SERVER_REMOVE_SSO_CACHE:
        service.RemoveSsoCache();
        return 0;
    case KOV_SERVER_FIPS_INITIALIZATION_FAILED:
        service.EnterIntoFipsDisabledMode("FIPS-CC initialization failed in QvA\n", false);
        return 0;
    case KOV_SERVER_REPORT_ISSUE:
        // Handed back unchanged, so the caller may see positive values here, as with the two log
        // requests below.
        return service.ProcessServerReportIssue(doc);
    case KOV_SERVER_START_DIAGNOSTIC:
        service.ProcessServerStartDiagnostic(doc);
        return 0;
    case KOV_SERVER_STOP_DIAGNOSTIC:
        service.ProcessServerStopDiagnostic(doc);
        return 0;
    case KOV_SERVER_CANCEL_DIAGNOSTIC:
        service.ProcessServerCancelDiagnostic();
        return 0;
    case KOV_SERVER_COLLECT_DEBUG_LOG:
        return service.ProcessServerCollectDebugLog(doc);
    case KOV_SERVER_TROUBLESHOOTING_LOG:
        return service.ProcessServerTroubleshootingLog(doc);
    default:
        return std::nullopt;
    }
}

}  // namespace

int CKovListener::SendResponse(const char* /*text*/) {
    KOV_ERROR("should not be called here\n");
    return -1;
}

// Runs a portal login and, in headless mode, keeps a copy of the request so that it can be
// repeated until the portal status is good. The order matters: the copy is taken before the
// received text is wiped, and the wipe comes before the login.
int CKovListener::HandlePortalRequest(int socket, char* text, int length, CObjDB& request) {
    CKovMSService* service = m_owner;
    // Compares addresses, not contents: it is true only when a retry passes in the stored buffer
    // itself. It is worked out before a copy is made below, so a first request counts as received
    // text and is wiped.
    const bool isStoredCopy = m_bHasStoredPortalRequest && text == m_storedPortalRequest.text.data();
    const bool headless = service->IsHeadlessMode();
    // An already stored request is not replaced; a later one is kept only after a successful login
    // has cleared the flag.
    if (headless && !m_bHasStoredPortalRequest) {
        m_storedPortalRequest = std::string_view(text, static_cast<size_t>(length));
        m_bHasStoredPortalRequest = true;
    }
    const KovLoginInputs inputs = kov_login_inputs_from_request(request);
    // A new connect starts with no accepted certificate; the login that
    // follows an accepted certificate asks for no verification.
    if (inputs.portalCertificateVerification != "no")
        service->ForgetServerCertificates();
    // Wiping the stored copy here would leave nothing for the next retry.
    if (!isStoredCopy)
        RequestText{text, length}.Wipe();
    int result = service->ProcessServerPortal(socket, inputs, 0);
    if (result < 0)
        return failed(result, "ProcessServerPortal failed\n");
    if (headless) {
        int status = service->GetPortalStatus();
        // Status 1 or 2 ends the retrying; with any other status the copy stays and another try is
        // scheduled.
        if (status == 1 || status == 2) {
            // On a retry, text points into this buffer, so it must not be read after this point.
            m_storedPortalRequest.Wipe();
            m_bHasStoredPortalRequest = false;
            // The next stored request starts with a fresh retry time and count.
            m_tNextRetry = 0;
            m_nRetryCount = 0;
        } else {
            ScheduleTimeToRetryQvAPortalCmd();
        }
    }
    return 0;
}

// The text must end in a null character, since the parser gets no length; length serves the wiping
// and the stored copy. The result is -1 for a missing service or text and for invalid XML, but 0
// for requests that are merely ignored.
int CKovListener::MsgHandler(int socket, char* text, int length) {
    CKovMSService* service = m_owner;
    if (!service || !text)
        return -1;
    // Lives on the stack for this one request, so a handler must not keep the pointer it is given.
    CObjDB request(&m_memStats);
    if (!request.SetDoc(text) || !request.GetRootNode()) {
        // Prints at most twelve characters, so a malformed request does not put its whole content
        // in the log.
        KOV_INFO("Message is not valid XML. Message is %.12s\n", text);
        return -1;
    }
    const char* type = request.GetString("type");
    if (!type || !type[0])
        return 0;
    // Runs for every request that has a type, before its kind is known; -1 drops the request, an
    // exit request included, and reports it as handled.
    if (service->PrelogonHandleUserLogin() == -1) {
        KOV_INFO("return now because PrelogonHandleUserLogin return -1");
        return 0;
    }
    const int kind = kov_server_msg(type);
    // Noted before dispatch, so it names the latest request even when its handler fails.
    m_nLastKind = kind;
    log_request(kind, text);

    // These kinds are handled here because they use the listener's own state: the stored request,
    // the kill event and the agent's exit.
    switch (kind) {
    case KOV_SERVER_PORTAL:
        return HandlePortalRequest(socket, text, length, request);
    case KOV_SERVER_EXIT:
        service->ProcessServerExit(socket);
        // Set only after ProcessServerExit has returned, so whoever waits on the event does not
        // overtake it.
        m_killServiceEvent.set();
        return 0;
    case KOV_SERVER_QVA_EXIT:
        OnAgentExit();
        return 0;
    default:
        break;
    }
    // The condition tests whether a value is present, not the value: a handler's 0 ends the search
    // and is returned.
    if (std::optional<int> result = dispatch_connection_request(*service, socket, &request, kind, {text, length}))
        return *result;
    if (std::optional<int> result = dispatch_agent_request(*service, socket, &request, kind))
        return *result;
    KOV_ERROR("Unknown message type: %s\n", type);
    return 0;
}
