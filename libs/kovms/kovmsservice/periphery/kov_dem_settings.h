#pragma once
// DEM settings shared with the user experience agent: the user-id record
// (enciphered with a key from the device's serial number), the cc-id kept
// enciphered in memory, the agent's selection and the tunnel's state for
// the agent. The settings live in the periphery's state.
#include "kov_service_mode.h"
#include "CString.h"
#include "kov_gateway_choice.h"
#include "kov_network_location.h"
#include "periphery/kov_periphery_host.h"
#include "periphery/kov_periphery_state.h"

class KovDeviceIdentity;
struct KovDemUserId;
class KovUserIdentity;

class KovDemSettings {
public:
    KovDemSettings(IKovPeripheryHost& host, const KovServiceMode& mode, const KovDeviceIdentity& device,
                   const KovUserIdentity& user, KovPeripheryState& state, const KovNetworkLocation& location,
                   const KovGatewayChoice& choice)
        : host_(host), mode_(mode), device_(device), user_(user), state_(state), location_(location),
          choice_(choice) {}
    KovDemSettings(const KovDemSettings&) = delete;
    KovDemSettings& operator=(const KovDemSettings&) = delete;

    // AES-256-CBC of in (length bytes) into out (outSize bytes, room for
    // the padding block and a NUL); 0, or -1 on a failure.
    int Cipher(bool encrypt, const unsigned char* in, int length, unsigned char* out, int* outLength, int outSize);
    void ReadUserId();
    void UpdateUserId(const char* user, const char* domain, const char* tenantId, const char* subTenantId);
    // The cc-id in clear (empty when none).
    CString CcId() const;
    // The portal configuration's DEM settings; 0.
    int UpdateAgent();
    void RefreshAgentSettings();
    // The agent's enable and disable requests on the socket; 0.
    int Enable(int socket);
    int Disable(int socket);
    bool AgentEnabled();
    void UpdateTunnelSetting(bool connected);
    void UpdateTunnelStatus(const char* status);

private:
    // The record stored in the DEM settings, deciphered; false when there
    // is none or it cannot be read (logged).
    bool ReadStoredUserId(KovDemUserId& record);
    void SetCcId(const char* ccId);

    IKovPeripheryHost& host_;
    const KovServiceMode& mode_;
    const KovDeviceIdentity& device_;
    const KovUserIdentity& user_;
    KovPeripheryState& state_;
    const KovNetworkLocation& location_;
    const KovGatewayChoice& choice_;
};
