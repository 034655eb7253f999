#pragma once
// The small shared services a portal run takes, as one value: the service
// builds it in one place (CKovMSService::PortalServices()), the tests from
// their fakes. Each member is named for what it provides.
class IKovAgentNotifier;
class IKovCaptivePortalCheck;
class IKovHttpsTransport;
class IKovTrafficEnforcer;
class KovCertificateState;
class KovConfiguration;
class KovConnectNotes;
class KovCredentialStore;
class KovDeviceIdentity;
class KovDiscoveryState;
class KovDiscoveryTrigger;
class KovEventLog;
class KovGatewayChoice;
class KovNetworkLocation;
class KovPortal;
class KovProxyRecord;
class KovServiceMode;
class KovPortalNotices;
class KovServiceSignals;
class KovSignInPrompts;
class KovUserIdentity;
class KovUserSwitchState;
struct KovPortalConfigValues;
struct KovPortalIntakeSettings;
struct KovPortalStage;
struct KovServiceSettings;

struct KovPortalServices {
    KovCredentialStore& credentials;
    KovPortal& portal;  // its configuration, status and region code
    KovDeviceIdentity& device;
    KovUserIdentity& user;
    KovServiceSignals& signals;
    KovDiscoveryTrigger& discovery;
    KovServiceMode& mode;
    const KovServiceSettings& settings;
    KovConfiguration& configuration;
    IKovAgentNotifier& agent;
    KovEventLog& eventLog;
    KovConnectNotes& connectNotes;
    IKovHttpsTransport& transport;
    KovCertificateState& certificates;
    KovProxyRecord& proxyRecord;
    KovNetworkLocation& location;
    KovGatewayChoice& choice;
    IKovTrafficEnforcer& enforcer;
    IKovCaptivePortalCheck& captivePortalCheck;
    KovDiscoveryState& discoveryState;  // where the discovery stands, the portal login's verdict among it
    KovUserSwitchState& userSwitch;  // the last user switch and its switch-off notice
    KovSignInPrompts& signIn;
    KovPortalNotices& portalNotices;
    KovPortalStage& stage;                    // what one connect keeps for the next
    KovPortalIntakeSettings& portalSettings;  // the settings the configuration gave
    KovPortalConfigValues& portalValues;      // the configuration's other values
};
