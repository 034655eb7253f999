#pragma once
// What a portal run needs of the service beyond its public operations: the
// portal state, the locks it works under, the objects it hands the new
// configuration to, and the few service flags and texts it reads or sets.
// The service gives it to each run it makes and keeps it valid for the
// run's life.
#include <memory>
#include <mutex>

#include "CString.h"

class CAgentRegConf;
class CKovClientCert;
class CKovGatewayList;
class CKovHipCollect;
class CKovPortalCfg;
class CKovMSService;
class CKovRequestLock;
class CTranslate;
struct KovPortalState;
struct KovUserSwitchState;

class IKovPortalHost {
public:
    // The service whose public operations the run calls.
    virtual CKovMSService& Service() = 0;
    virtual KovPortalState& PortalState() = 0;

    // The request lock: a connect and a retrieval run under it.
    virtual CKovRequestLock& RequestLock() = 0;
    // Guards the portal's address texts and the proxy record (taken alone).
    virtual std::mutex& AddressLock() = 0;

    // Each may be null while the service is not (or no longer) set up.
    virtual CKovGatewayList* GatewayList() = 0;
    virtual CKovHipCollect* HipCollector() = 0;
    virtual CAgentRegConf* AgentSettings() = 0;

    // The last user switch (the run reads and sets its switch-off notice).
    virtual KovUserSwitchState& UserSwitch() = 0;
    virtual bool EnforcerEnabled() const = 0;

    // The challenge input string of a portal challenge: kept raw and
    // URL-encoded; the login sends the encoded one.
    virtual void SetChallengeInput(const CString& raw, const CString& encoded) = 0;
    virtual void ClearChallengeInput() = 0;
    virtual CString ChallengeInputEncoded() const = 0;

    // The configuration's certificate files.
    virtual bool FileExists(const char* path) = 0;
    virtual std::shared_ptr<CKovPortalCfg> PortalConfig() = 0;
    // Adds one PEM root CA to the private "ROOT" store: 0, else -1.
    virtual int ImportRootCA(const char* pem, int length) = 0;
    // The SCEP-enrolled client certificate when it is the one in use, else null.
    virtual CKovClientCert* ScepCertificateInUse() = 0;
    // Enciphers the client certificate's passphrase into the service's slot
    // (the LMX one when lmx); the slot is emptied when that fails.
    virtual void KeepClientCertPassphrase(bool lmx, const char* plain) = 0;

    // The portal cache: the portal as named, the user of its files
    // (URL-encoded), whether the service is in pre-logon, the cookie files'
    // cipher (null when not set up) and whether a cookie counts as empty.
    virtual CString Portal() const = 0;
    virtual CString PortalUserName() const = 0;
    virtual bool InPrelogon() = 0;
    virtual CTranslate* CookieTranslator() = 0;
    virtual bool IsAuthCookieEmpty(const char* cookie) const = 0;

protected:
    ~IKovPortalHost() = default;
};
