#pragma once
// The plug-in object: the VPN framework's way into the client. One object
// lives per process (g_qvi); it keeps what the framework's calls share (the
// channel, the portal, the credentials, the events, the VPN status, the
// packet lock), answers the service's platform questions (prompts, vault,
// tunnel transport, connection result, network information) and offers the
// statics the app and the log writer use.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/IKovAgentSink.h"
#include "kovplatform/credential_vault.h"
#include "kovplatform/event.h"
#include "kovplatform/locks.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/secret_text.h"
#include "kovplatform/vpn_channel.h"
#include "kovplatform/vpn_plugin.h"

struct ConnectStageReport;

class TirnelImpl : public kovplatform::VpnPlugIn, public IKovAgentSink {
public:
    using VpnChannel = kovplatform::VpnChannel;
    using TunnelTransport = kovplatform::TunnelTransport;
    using ChannelCertificate = kovplatform::ChannelCertificate;
    using PacketBuffer = kovplatform::PacketBuffer;
    using PacketBufferPtr = kovplatform::PacketBufferPtr;
    using PacketBufferList = kovplatform::PacketBufferList;

    TirnelImpl();
    ~TirnelImpl() override;
    TirnelImpl(const TirnelImpl&) = delete;
    TirnelImpl& operator=(const TirnelImpl&) = delete;

    // ---- the VPN framework's calls ----
    // Throws the PlatformError that ended a failed connect.
    void Connect(const std::shared_ptr<VpnChannel>& channel);
    void Disconnect(const std::shared_ptr<VpnChannel>& channel);
    void GetKeepAlivePayload(VpnChannel& channel, PacketBufferPtr& keep_alive,
                             const kovplatform::FrameNumbers& numbers = {});
    void Encapsulate(VpnChannel& channel, PacketBufferList& packets, PacketBufferList& encapsulated,
                     const kovplatform::FrameNumbers& numbers = {});
    // Outbound sequence numbers of the current tunnel, set aside (none
    // without a tunnel, or for a tunnel whose frames carry none).
    kovplatform::FrameNumbers ReserveFrameNumbers(size_t count);
    void Decapsulate(VpnChannel& channel, PacketBuffer& received, PacketBufferList& decapsulated,
                     PacketBufferList& control_packets);

    void connect(const std::shared_ptr<VpnChannel>& channel) override { Connect(channel); }
    void disconnect(const std::shared_ptr<VpnChannel>& channel) override { Disconnect(channel); }
    void get_keep_alive_payload(VpnChannel& channel, PacketBufferPtr& keep_alive) override {
        GetKeepAlivePayload(channel, keep_alive);
    }
    void encapsulate(VpnChannel& channel, PacketBufferList& packets,
                     PacketBufferList& encapsulated) override {
        Encapsulate(channel, packets, encapsulated);
    }
    kovplatform::FrameNumbers reserve_frame_numbers(VpnChannel&, size_t count) override {
        return ReserveFrameNumbers(count);
    }
    void encapsulate_numbered(VpnChannel& channel, PacketBufferList& packets, PacketBufferList& encapsulated,
                              const kovplatform::FrameNumbers& numbers) override {
        Encapsulate(channel, packets, encapsulated, numbers);
    }
    void get_numbered_keep_alive_payload(VpnChannel& channel, PacketBufferPtr& keep_alive,
                                         const kovplatform::FrameNumbers& numbers) override {
        GetKeepAlivePayload(channel, keep_alive, numbers);
    }
    void decapsulate(VpnChannel& channel, PacketBuffer& received, PacketBufferList& decapsulated,
                     PacketBufferList& control_packets) override {
        Decapsulate(channel, received, decapsulated, control_packets);
    }
    // The service's status reply in one line (TirnelImpl_status.cpp).
    std::string status_text() override;

    // ---- public operations, in their fixed order ----
    virtual bool VpnIgnoreServerCertErrorPrompt(const std::string& server, uint32_t error_flags);
    virtual std::shared_ptr<const ChannelCertificate> VpnChooseClientCertPrompt(
        const std::vector<std::shared_ptr<const ChannelCertificate>>& certificates);
    // note: a line under the message (none when empty).
    virtual bool VpnCollectPortalCredentialPrompt(const std::string& message, const std::string& user_name,
                                                  const std::string& note = std::string());
    virtual bool VpnCollectGatewayCredentialPrompt(const std::string& gateway, const std::string& message,
                                                   const std::string& user_name);
    virtual std::string VpnCollectServerChallengePrompt(const std::string& message);
    virtual bool VpnCollectPasswordChange(const std::string& user_name, const std::string& note,
                                          const std::string& headline);
    virtual bool VpnDisplayPasswordChangeError(const std::string& message, const std::string& detail);
    void PrepareTunnelSocket(int socket) override;
    bool PrepareTunnelTransport(std::shared_ptr<TunnelTransport> main,
                                        std::shared_ptr<TunnelTransport> optional) override;
    bool StartTunnelTransport(const std::optional<std::vector<std::string>>& ipv4_addresses,
                                      const std::optional<std::vector<std::string>>& ipv6_addresses,
                                      const std::optional<std::vector<uint8_t>>& interface_id,
                                      const kovplatform::VpnRouteAssignment& routes,
                                      const std::optional<kovplatform::VpnDomainNameAssignment>& domain_names,
                                      uint32_t mtu) override;
    virtual void OnConnectionFinished(bool done, const std::string& error);
    virtual bool SaveCredential(const std::string& user_name, const std::string& password);
    virtual std::optional<kovplatform::PasswordCredential> GetCredential();
    void ClearCredential() override;
    std::string GetNetworkInterfaces() override;
    bool IsIPv6AddrAvailable() override;
    virtual std::string GetPasswordChangeErrorMessage(const std::string& code);
    virtual bool VerifyCertificateKeyAccess(std::shared_ptr<const ChannelCertificate> certificate);
    virtual std::string GetAppVersion();
    virtual std::shared_ptr<TunnelTransport> GetTunnelTransport();
    virtual std::string GetPortal();
    virtual std::string GetUserName();
    virtual void SetUserName(const std::string& user_name);
    virtual KovSecretText GetPassword();
    virtual void SetPassword(const std::string& password);
    virtual KovSecretText GetNewPassword();
    virtual void SetNewPassword(const std::string& password);
    virtual int32_t GetVpnStatus();
    virtual void SetVpnStatus(int32_t status);
    virtual bool IsReconnection();

    // ---- statics of the runtime class, in their fixed order ----
    static std::string LoadLocalizationString(const std::string& key);
    static int32_t RotateLogFile();
    static void LogMessage(const std::string& text);

    // ---- further operations ----
    static std::string GetAdapterTypeName(uint32_t iana_interface_type);
    static std::string ReplaceAll(const std::string& text, const std::string& token,
                                  const std::string& replacement);
    // 0 started (or already running), -1 when a facility cannot be created
    // or a Disconnect cancelled the Connect before the start.
    int StartKovAgent();
    // Always 0.
    int StopKovAgent();

    // ---- what the service asks of the agent side ----
    bool GetCredential(CString& user, CString& password) override;
    void OnConnectionFinished(bool connected, const char* message) override;
    bool HasTunnelTransport() override;
    void SetVpnStatus(int status, const char* message) override;
    void EndConnection(const char* reason) override;
    // Sets the channel's error message: the disconnect's outcome for the user.
    void LogoutUnconfirmed(const char* gateway) override;
    std::shared_ptr<kovplatform::Event> StopEvent() override;

    // ---- the agent side of the conversation with the service ----
    int SendResponseToQva(const char* text) override;
    int LoginPortalFromAgent(bool verify_portal_certificate) override;
    bool IgnoreServerCertErrorPrompt(const char* server, uint32_t error_flags) override;
    bool CollectPortalCredentialPrompt(const char* message, const char* user_name, const char* note) override;
    bool CollectGatewayCredentialPrompt(const char* gateway, const char* message, const char* user_name) override;
    std::string UnansweredPromptReason() override;
    std::string SavedCredentialLoss() override;
    CString CollectServerChallengePrompt(const char* message) override;
    SignInOutcome CollectSignInResult(const KovSignInAsk& ask, const std::string& server, int timeout_seconds,
                                      KovSignInResult& result) override;
    int LoginPortalAfterSignIn(const KovSignInResult& result) override;
    bool CollectPasswordChange(const char* user_name, const char* note, const char* headline) override;
    bool DisplayPasswordChangeError(const char* message, const char* detail) override;
    CString PasswordChangeErrorMessage(const char* code) override;
    CString LocalizedString(const char* key) override;
    bool SaveAgentCredential(const char* user, const char* password) override;
    CString GetPluginUserName() override;
    CString GetPluginPassword() override;
    CString GetPluginNewPassword() override;
    void SetPluginNewPassword(const char* password) override;
    void SetPluginPassword(const char* password) override;
    // The service's client-certificate choice and key check (TirnelImpl_client_cert.cpp).
    std::optional<size_t> ChooseClientCertificate(const std::vector<kovplatform::Certificate>& candidates) override;
    bool VerifyClientCertKeyAccess(const kovplatform::Certificate& certificate) override;

    // Hands the stage a status reply showed to the channel while a Connect
    // is under way (TirnelImpl_stages.cpp).
    void ReportConnectStage(const ConnectStageReport& report);
    // Tells the user, through the latest Connect's channel, what the
    // platform layer did on its own (TirnelImpl.cpp).
    void ReportNotice(std::string_view line);

    // The channel of the latest Connect (null before the first).
    std::shared_ptr<VpnChannel> GetChannel() const;

protected:
    // The first portal login of an agent start (LoginPortalFromQva with the
    // certificate check on); a test may stand in for the portal.
    virtual int LoginPortal();

private:
    // Sends the text to the channel's diagnostic log when the channel-log
    // level reaches the threshold.
    void ChannelLog(int threshold, std::string_view text);
    void CreateDebugLogFolder();
    void ReadCustomFieldCredentials(const std::string& custom_field);
    void ConnectFirst(const std::shared_ptr<VpnChannel>& channel);
    // Shows the prompt on the channel; throws PlatformError.
    void ShowPrompt(std::vector<kovplatform::PromptElement>& elements,
                    std::chrono::milliseconds timeout = kovplatform::kNoPromptTimeout);
    static void WipeSecrets(std::vector<kovplatform::PromptElement>& elements);
    // Why the prompt being shown got no answer: cleared as it is shown, set
    // from its failure when nothing could answer it.
    void ForgetUnansweredPrompt();
    void NoteUnansweredPrompt(const kovplatform::PlatformError& error);
    // Shows the credential prompt that build fills, whose user name and
    // password inputs stand at user_index and user_index + 1, and keeps both
    // when both were entered. dialog and what name the prompt in the log
    // ("Present collecting <dialog> dialog box.", "Request <what> credential
    // exception happens...").
    bool CollectCredentials(const std::function<void(std::vector<kovplatform::PromptElement>&)>& build,
                            size_t user_index, const char* dialog, const char* what);

    // Transports kept for the channel; guarded by m_textLock.
    std::shared_ptr<TunnelTransport> m_mainOuterTunnelTransport;
    std::shared_ptr<TunnelTransport> m_optionalOuterTunnelTransport;
    const std::string m_vaultResourceName = "Qv-Portal";
    std::shared_ptr<VpnChannel> m_channel;  // guarded by m_textLock
    const int32_t m_nChannelLogLevel = 1;
    std::atomic<bool> m_bReconnection{false};
    std::string m_strPortal;        // guarded by m_textLock
    std::string m_strUserName;      // guarded by m_textLock
    KovSecretText m_strPassword;     // guarded by m_textLock
    KovSecretText m_strNewPassword;  // guarded by m_textLock
    // Why the last credential or certificate prompt could not be answered;
    // empty when it was answered or cancelled. Guarded by m_textLock.
    std::string m_strUnansweredPrompt;
    // Why the saved credential could not be read, when it could not (the
    // vault or its key cannot serve); empty once it was read or saved
    // again. Guarded by m_textLock.
    std::string m_strSavedCredentialLoss;
    // Shared so that a thread that took the event may still set it after
    // Connect let go of it.
    std::shared_ptr<kovplatform::Event> m_hConnectedEvent;      // guarded by m_textLock
    std::shared_ptr<kovplatform::Event> m_hDisconnectingEvent;  // guarded by m_textLock
    // The agent's kill-service event while the agent runs, for a Disconnect
    // to set before it waits for the agent lock; guarded by m_textLock.
    std::shared_ptr<kovplatform::Event> m_hKillServiceEvent;
    std::atomic<int32_t> m_nVpnStatus{0};
    // Shared by the packet calls, exclusive around the agent stop.
    kovplatform::ReadWriteLock m_lock;

    // Guards the texts, the channel, the transports and the event members.
    mutable std::mutex m_textLock;
    // Serialises the agent start and stop: a Disconnect waits for a start
    // that is still running. It is also the lock of the control manager's
    // life: every reader of g_controlManager on the plug-in's own threads
    // outside the packet calls holds it (the packet calls hold m_lock, which
    // the stop takes exclusive).
    std::recursive_mutex m_agentLock;
    // Counts the Disconnects; a Connect notes the count when it begins and
    // is cancelled when it changed (ConnectCancelled).
    std::atomic<uint64_t> m_nDisconnects{0};
    std::atomic<uint64_t> m_nConnectEpoch{0};
    // A Disconnect came after the current Connect began.
    bool ConnectCancelled() const { return m_nDisconnects.load() != m_nConnectEpoch.load(); }
    // Set once the outcome of the current Connect has been reported.
    std::atomic<bool> m_bOutcomeReported{false};
    std::atomic<bool> m_bSavedPortalSaid{false};  // the connect told that a saved configuration serves
};

// The process's plug-in object (null before the first background-task run).
extern std::atomic<TirnelImpl*> g_qvi;
