#pragma once
// A service wired as the plug-in runs it (platform control manager, the
// in-process agent channel, events created) with a scripted agent side that
// records every reply and prompt.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/win10/CControlManagerWin10.h"
#include "service/win10/CKovListenerWin10.h"
#include "tunnel/CKovMSVpn.h"
#include "service/win10/CKovMSServiceWin10.h"
#include "CObjDB.h"
#include "service/IKovAgentSink.h"
#include "TirnelImpl_replies.h"
#include "kov_util.h"
#include "service_test_support.h"

namespace kovtest {

class ConversationService : public CKovMSServiceWin10 {
public:
    using CKovMSService::CreateInitEvents;
    using CKovMSService::m_gwList;
    using CKovMSService::m_hipCollect;
    using CKovMSService::m_portal;
    void SetUserNames(const char* raw, const char* domainRaw) {
        kov_strlcpy(m_user.m_userNameRaw, raw, sizeof m_user.m_userNameRaw);
        kov_strlcpy(m_user.m_domainNameRaw, domainRaw, sizeof m_user.m_domainNameRaw);
    }
    const char* DomainRaw() const { return m_user.m_domainNameRaw; }
    // The portal stage's login that carries the stage's state (a challenge's
    // answer): onPortalLogin instead, when set.
    int ProcessPortalLogin(int socket, int allowCached, int checkUpdate, int normalConnect) override {
        if (onPortalLogin)
            return onPortalLogin();
        return CKovMSServiceWin10::ProcessPortalLogin(socket, allowCached, checkUpdate, normalConnect);
    }
    std::function<int()> onPortalLogin;
};

// Records replies and answers prompts from a script. When dispatch is on,
// replies go through the plug-in's reply dispatch.
class ScriptedAgent : public IKovAgentSink {
public:
    int SendResponseToQva(const char* text) override {
        {
            std::lock_guard lock(mutex);
            replies.emplace_back(text ? text : "");
        }
        return dispatch ? ::SendResponseToQva(text) : 0;
    }
    int LoginPortalFromAgent(bool verify) override {
        logins.push_back(verify);
        return onLogin ? onLogin(verify) : loginResult;
    }
    bool IgnoreServerCertErrorPrompt(const char* server, uint32_t flags) override {
        prompts.push_back(std::string("cert:") + server + ":" + std::to_string(flags));
        return answerYes;
    }
    bool CollectPortalCredentialPrompt(const char* message, const char* user, const char* /*note*/) override {
        prompts.push_back(std::string("portal:") + message + ":" + user);
        if (answerYes) {
            userName = scriptUser;
            password = scriptPassword;
        }
        return answerYes;
    }
    bool CollectGatewayCredentialPrompt(const char* gateway, const char* message, const char* user) override {
        prompts.push_back(std::string("gateway:") + gateway + ":" + message + ":" + user);
        if (onPrompt)
            onPrompt();
        if (answerYes) {
            userName = scriptUser;
            password = scriptPassword;
            newPassword = scriptNewPassword;
        }
        return answerYes;
    }
    CString CollectServerChallengePrompt(const char* message) override {
        prompts.push_back(std::string("challenge:") + message);
        return CString(challengeCode.c_str());
    }
    // As the prompt stores them: the current password and the new one.
    bool CollectPasswordChange(const char* user, const char*, const char* headline) override {
        prompts.push_back(std::string("change:") + user + ":" + headline);
        if (answerYes) {
            password = scriptPassword;
            newPassword = scriptNewPassword;
        }
        return answerYes;
    }
    bool DisplayPasswordChangeError(const char* message, const char* detail) override {
        prompts.push_back(std::string("error:") + message + ":" + detail);
        return true;
    }
    CString PasswordChangeErrorMessage(const char* code) override { return CString((std::string("headline-") + code).c_str()); }
    CString LocalizedString(const char* key) override { return CString((std::string("L[") + key + "]").c_str()); }
    bool SaveAgentCredential(const char* user, const char* pw) override {
        saved.push_back(std::string(user) + "/" + pw);
        return true;
    }
    void ClearCredential() override { ++clears; }
    void OnConnectionFinished(bool connected, const char* message) override {
        finished.push_back(std::string(connected ? "ok:" : "fail:") + (message ? message : ""));
    }
    void LogoutUnconfirmed(const char* gateway) override {
        std::lock_guard lock(mutex);
        unconfirmedLogouts.emplace_back(gateway ? gateway : "");
    }
    CString GetPluginUserName() override { return CString(userName.c_str()); }
    CString GetPluginPassword() override { return CString(password.c_str()); }
    CString GetPluginNewPassword() override { return CString(newPassword.c_str()); }
    void SetPluginNewPassword(const char* pw) override { newPassword = pw ? pw : ""; }
    void SetPluginPassword(const char* pw) override { password = pw ? pw : ""; }

    std::vector<std::string> Replies() {
        std::lock_guard lock(mutex);
        return replies;
    }
    // The last reply of the type, or empty.
    std::string LastReply(const std::string& type) {
        std::lock_guard lock(mutex);
        for (auto it = replies.rbegin(); it != replies.rend(); ++it)
            if (it->find("<type>" + type + "</type>") != std::string::npos)
                return *it;
        return std::string();
    }

    bool dispatch = false;
    bool answerYes = true;
    int loginResult = 0;  // what a login from the agent side returns
    std::string scriptUser = "alice";
    std::string scriptPassword = "secret";
    std::string scriptNewPassword;
    std::string challengeCode;
    std::function<void()> onPrompt;
    std::function<int(bool)> onLogin;  // runs a login from the agent side instead of loginResult
    std::string userName, password, newPassword;
    std::vector<bool> logins;
    std::vector<std::string> prompts, saved, finished;
    std::vector<std::string> unconfirmedLogouts;  // under mutex
    int clears = 0;
    std::mutex mutex;
    std::vector<std::string> replies;
};

// The control manager, a service of the given kind and its in-process
// channel, wired as the plug-in wires them.
template <class Service>
class WiredService {
public:
    // prepare: what the service needs before its events are created.
    explicit WiredService(const std::function<void(Service&)>& prepare = nullptr) {
        manager = new CControlManagerWin10();
        g_controlManager = manager;
        manager->SetAgentSink(&agent);
        service = new Service();
        if (prepare)
            prepare(*service);
        service->CreateInitEvents();
        manager->kovMSService = service;
        listener = new CKovListenerWin10(service);
        manager->m_kovListener = listener;
        service->SetListener(listener);
    }
    // The control manager does not own its tunnel: one handed over below is
    // taken out first, deleted once the service and its threads are gone.
    ~WiredService() {
        CKovMSVpn* tunnel = ownsTunnel_ ? manager->ReplaceTunnel(nullptr) : nullptr;
        CControlManager::ReleaseInstance();
        delete tunnel;
    }
    WiredService(const WiredService&) = delete;
    WiredService& operator=(const WiredService&) = delete;

    // The manager's tunnel, deleted with the fixture.
    void HandOverTunnel(CKovMSVpn* tunnel) {
        manager->ReplaceTunnel(tunnel);
        ownsTunnel_ = true;
    }

    ServiceStateDir dir;
    ScriptedAgent agent;
    CControlManagerWin10* manager = nullptr;
    Service* service = nullptr;
    CKovListenerWin10* listener = nullptr;

private:
    bool ownsTunnel_ = false;
};

using ConversationFixture = WiredService<ConversationService>;

}  // namespace kovtest
