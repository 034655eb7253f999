/*
 * Stands in for the service behind a gateway record by holding each service as a public member and
 * handing the record a reference to it. A test sets those members up, runs the record's code
 * against them, then reads the same members and the call log. Calls that ask for an action mostly
 * write one log line and return a fixed value, so nothing they request takes effect here. The
 * exceptions are the portal's user cookies, which are really stored, found and erased, and the
 * prompt's answer, which a test can switch.
 */
#pragma once
// A gateway record's host for tests that run a gateway's login without the
// service: the real small services (credentials, user and device identity,
// portal, mode, signals, discovery trigger, settings, certificate state,
// event log, connect notes), a fake agent notifier and a fake HTTPS
// transport that posts to the gateway the record names, and for every other
// call a harmless default: a prompt cancelled (no agent answers), no portal
// cookie until a test stores one, no quarantine. Every call the record makes
// is noted in its call log (in order), with the detail that tells calls
// apart (the user, the kind).
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CString.h"
#include "gateway/CKovGateway.h"
#include "gateway/kov_discovery_state.h"
#include "gateway/kov_discovery_trigger.h"
#include "gateway/kov_logout_outcomes.h"
#include "gateway/kov_gateway_record_host.h"
#include "hip/kov_host_information.h"
#include "kov_sign_in_prompts.h"
#include "kov_credential_store.h"
#include "kov_device_identity.h"
#include "kov_init_settings.h"
#include "kov_portal.h"
#include "kov_service_mode.h"
#include "kov_service_signals.h"
#include "kov_user_identity.h"
#include "call_log.h"
#include "fake_agent_notifier.h"
#include "fake_captive_portal_check.h"
#include "fake_https_transport.h"
#include "fake_traffic_enforcer.h"
#include "kov_certificate_state.h"
#include "kov_connect_notes.h"
#include "kov_event_log.h"
#include "kov_gateway_choice.h"
#include "kov_hip_state.h"
#include "kov_network_location.h"

namespace kovtest {

// Getters that hand out a member, and the const overrides, write nothing to the log, so an
// expected call sequence must list only the action calls. The log texts are what tests compare, so
// changing one changes what they must expect.
class FakeGatewayRecordHost : public IKovGatewayRecordHost, public CallLog {
public:
    // The gateways are tried over IPv4 first.
    FakeGatewayRecordHost() { portal.Address().SetUseIpv6(false); }

    // ---- what the gateway list asks
    KovCredentialStore& Credentials() override { return credentials; }
    KovUserIdentity& UserIdentity() override { return userIdentity; }
    KovCertificateState& Certificates() override { return certificates; }
    KovPortal& Portal() override { return portal; }
    IKovAgentNotifier& AgentNotifier() override { return agentNotifier; }
    KovServiceMode& Mode() override { return mode; }
    IKovTrafficEnforcer& TrafficEnforcer() override { return enforcer; }
    IKovCaptivePortalCheck& CaptivePortalCheck() override { return captivePortalCheck; }
    KovNetworkLocation& Location() override { return location; }
    KovGatewayChoice& GatewayChoice() override { return gatewayChoice; }
    KovDiscoveryTrigger& DiscoveryTrigger() override { return discoveryTrigger; }
    KovDiscoveryState& DiscoveryState() override { return discoveryState; }
    void RefreshPhysicalIpv4() override { Note("RefreshPhysicalIpv4"); }
    void ConnectManualGateway(const char*) override { Note("ConnectManualGateway"); }
    // Returned by reference, so a change a test makes to the settings member is seen by a record
    // that already holds the reference.
    const KovServiceSettings& Settings() const override { return settings; }
    void RefreshInternalConnectTimeout() override { Note("RefreshInternalConnectTimeout"); }
    // Returns 0 whatever the arguments are, so a caller that passes its own fallback as the second
    // one still gets 0. The log line does not tell which value was asked for.
    int ConfigurationInteger(const char*, int) override { Note("ConfigurationInteger"); return 0; }
    // The same object as HostInformation() returns, so the report schedule and the host
    // information share one state.
    IKovHipReportSchedule& HipReportSchedule() override { return hostInformation; }
    KovHipState& HipState() override { return hipState; }
    KovHostInformation& HostInformation() override { return hostInformation; }
    KovEventLog& EventLog() override { return eventLog; }
    // Joins type, name and error with bars and turns null into empty text: type "a", a null name
    // and error "c" are noted as "NotifyGatewayFailure a||c". The fourth argument is left out of
    // the log.
    void NotifyGatewayFailure(const char* type, const char* name, const char* error, const char*) override {
        Note(std::string("NotifyGatewayFailure ") + (type ? type : "") + "|" + (name ? name : "") + "|" +
             (error ? error : ""));
    }
    uint8_t RunVpnEvent(const char*) override { Note("RunVpnEvent"); return 0; }
    KovServiceSignals& Signals() override { return signals; }
    IKovHttpsTransport& HttpsTransport() override { return httpsTransport; }
    void AttachGateway(CKovGateway&) override { Note("AttachGateway"); }
    // ---- what a login asks
    KovSignInPrompts& SignIn() override { return signIn; }
    const KovDeviceIdentity& DeviceIdentity() const override { return deviceIdentity; }
    // Returned by value: a caller keeps the settings as they were at the call, and a later change
    // to loginSettings shows only at the next call.
    KovGatewayLoginSettings GatewayLoginSettings() const override { return loginSettings; }
    CString ConfigurationText(const char*, const char*) override { Note("ConfigurationText"); return {}; }
    bool InRdpGracePeriod() override { Note("InRdpGracePeriod"); return false; }
    void SetPromptGatewayName(const char*) override { Note("SetPromptGatewayName"); }
    void SetGatewayUser(const char*, int) override { Note("SetGatewayUser"); }
    // True means the prompt was cancelled. A test that sets promptCancelled to false gets the
    // other answer, but must supply whatever the user would have entered itself, as nothing is
    // filled in here.
    bool PromptUserForGateway(CKovGateway*, int kind) override {
        Note("PromptUserForGateway " + std::to_string(kind));
        return promptCancelled;
    }
    void AskAgentForUserCredential() override { Note("AskAgentForUserCredential"); }
    bool TakeChallengePage(const char*) override { Note("TakeChallengePage"); return false; }
    // Looks the user up by exact text, with null counted as the empty name. Without an entry it
    // returns false and leaves cookie as the caller passed it. After a store for "alice" with
    // "c1", a lookup for "alice" gives true and "c1", while "Alice" gives false.
    bool PortalUserAuthCookie(const char* user, CString& cookie) override {
        Note(std::string("PortalUserAuthCookie ") + (user ? user : ""));
        auto found = portalCookies.find(user ? user : "");
        if (found == portalCookies.end())
            return false;
        cookie = found->second.c_str();
        return true;
    }
    // Stays false even after SavePortalPrelogonAuthCookie, which only notes its call; unlike the
    // user cookies, this one is never kept.
    bool PortalPrelogonAuthCookie(CString&) override { Note("PortalPrelogonAuthCookie"); return false; }
    void ForgetPortalUserAuthCookie(const char* user) override {
        Note(std::string("ForgetPortalUserAuthCookie ") + (user ? user : ""));
        portalCookies.erase(user ? user : "");
    }
    CString AttemptedGateways() override { Note("AttemptedGateways"); return {}; }
    void RetryScepEnrolment() override { Note("RetryScepEnrolment"); }
    // Answers false on each call, so a repeated call looks like the first; only the log shows how
    // many there were.
    bool NoteGatewayScepRetried() override { Note("NoteGatewayScepRetried"); return false; }
    // ---- what a record asks
    KovGatewayOtpSettings GatewayOtpSettings() const override { return otpSettings; }
    CString PredefinedOsType() const override { return {}; }
    bool InRetry() override { Note("InRetry"); return false; }
    KovConnectNotes& ConnectNotes() override { return connectNotes; }
    void NoteConnectingGateway(const char*) override { Note("NoteConnectingGateway"); }
    void UpdateTunnelStatusForDem(const char*) override { Note("UpdateTunnelStatusForDem"); }
    void SetTunnelAddresses(uint32_t, const unsigned char*, const char*, const unsigned char*) override
        { Note("SetTunnelAddresses"); }
    int RunPostTunnelHandling() override { Note("RunPostTunnelHandling"); return 0; }
    void EnableTunnelLifeTime(bool) override { Note("EnableTunnelLifeTime"); }
    CString VpnEventErrorMessage(const char*) override { Note("VpnEventErrorMessage"); return {}; }
    // Replaces the user's earlier cookie. A null cookie is kept as empty text and does not remove
    // the entry, so a later lookup still returns true, with an empty cookie; only
    // ForgetPortalUserAuthCookie erases it. The log names the user but not the cookie.
    void StorePortalUserAuthCookie(const char* user, const char* cookie) override {
        Note(std::string("StorePortalUserAuthCookie ") + (user ? user : ""));
        portalCookies[user ? user : ""] = cookie ? cookie : "";
    }
    void SavePortalPrelogonAuthCookie(const char*) override { Note("SavePortalPrelogonAuthCookie"); }
    KovLogoutOutcomes& LogoutOutcomes() override { return logoutOutcomes; }
    void NoteLogoutTime(int64_t, const char*) override { Note("NoteLogoutTime"); }

    KovCredentialStore credentials;
    KovUserIdentity userIdentity;
    KovPortal portal{[] { return false; }};
    KovServiceMode mode;
    KovServiceSignals signals;
    KovDiscoveryState discoveryState;
    std::recursive_mutex discoverySerialLock;
    // Members are built in declaration order and destroyed in reverse, so signals, discoveryState
    // and discoverySerialLock must stay above the trigger: they then exist before it is built and
    // outlive it. Its last argument is a callback that does nothing.
    KovDiscoveryTrigger discoveryTrigger{signals, discoveryState, agentNotifier, gatewayChoice, discoverySerialLock,
                                         [] {}};
    KovServiceSettings settings;
    KovHostInformation hostInformation;
    KovHipState hipState;
    KovNetworkLocation location;
    KovGatewayChoice gatewayChoice;
    KovSignInPrompts signIn;
    KovCertificateState certificates;
    KovEventLog eventLog;
    KovConnectNotes connectNotes;
    // Notes its calls through its own CallLog base, not through the host's, so look for status and
    // error texts here.
    FakeAgentNotifier agentNotifier;
    FakeHttpsTransport httpsTransport;
    FakeTrafficEnforcer enforcer;
    FakeCaptivePortalCheck captivePortalCheck;
    KovDeviceIdentity deviceIdentity;
    KovLogoutOutcomes logoutOutcomes;
    KovGatewayLoginSettings loginSettings;
    KovGatewayOtpSettings otpSettings;

    // What the harmless defaults can be turned into.
    bool promptCancelled = true;
    // A test can fill this directly to start with a cookie in place, which leaves no line in the
    // log.
    std::map<std::string, std::string> portalCookies;  // the portal's cookie of each user
};

}  // namespace kovtest
