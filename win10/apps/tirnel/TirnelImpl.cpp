/*
 * Builds and clears the plug-in object and gives other threads access to what it keeps. The texts,
 * secrets, channel and transports are touched under m_textLock and handed out as copies, so
 * callers use them without holding the lock, while the VPN status and the reconnection flag are
 * atomics. Both channel reporters fetch the channel through GetChannel and call it after the lock
 * is released. Platform errors from reporting or from a text lookup are caught here and do not
 * reach the caller.
 */
#include "TirnelImpl.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kov_log.h"
#include "kov_log_rotation.h"
#include "kov_util.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/resources.h"

std::atomic<TirnelImpl*> g_qvi{nullptr};

TirnelImpl::TirnelImpl() {
    CreateDebugLogFolder();
}

TirnelImpl::~TirnelImpl() {
    KOV_DEBUG("The instance of Tirnel is released.\n");
    // m_textLock is not recursive, so nothing below may call an accessor that takes it, GetChannel
    // included.
    std::lock_guard guard(m_textLock);
    m_channel.reset();
    m_optionalOuterTunnelTransport.reset();
    m_mainOuterTunnelTransport.reset();
    m_strPortal.clear();
    m_strUserName.clear();
    m_strPassword.Wipe();
    m_strNewPassword.Wipe();
}

// Failures are caught here, so the constructor completes even when the folder cannot be made.
void TirnelImpl::CreateDebugLogFolder() {
    // The folder of the diagnostic log files and of the app's zip file; an
    // existing folder is simply kept.
    try {
        std::string folder = kov_log_folder_path();
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            kovplatform::throw_errno("create folder " + folder);
    } catch (const kovplatform::PlatformError& error) {
        ChannelLog(1, std::string("Create debug log folder failed with error ") + error.what());
    } catch (const std::exception& error) {
        ChannelLog(1, std::string("Create debug log folder failed with error ") + error.what());
    }
}

void TirnelImpl::ChannelLog(int threshold, std::string_view text) {
    // The level is fixed at 1: a message with threshold 1 passes, one with threshold 2 is dropped.
    if (m_nChannelLogLevel < threshold)
        return;
    // This reference keeps the channel alive during the call, even if m_channel is replaced or
    // reset meanwhile.
    std::shared_ptr<VpnChannel> channel = GetChannel();
    if (!channel)
        return;
    try {
        channel->log_diagnostic_message(text);
    } catch (const kovplatform::PlatformError& error) {
        KOV_DEBUG("Channel log failed, error 0x%X: %s.\n", error.code(), error.what());
    }
}

// Notices are meant for the user, so unlike ChannelLog no level filters them; without a channel
// the line is dropped.
void TirnelImpl::ReportNotice(std::string_view line) {
    std::shared_ptr<VpnChannel> channel = GetChannel();
    if (!channel)
        return;
    try {
        channel->report_notice(line);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot report a notice, error 0x%X: %s.\n", error.code(), error.what());
    }
}

std::shared_ptr<TirnelImpl::VpnChannel> TirnelImpl::GetChannel() const {
    std::lock_guard guard(m_textLock);
    return m_channel;
}

// ---- accessors ----

std::shared_ptr<TirnelImpl::TunnelTransport> TirnelImpl::GetTunnelTransport() {
    std::lock_guard guard(m_textLock);
    return m_mainOuterTunnelTransport;
}

std::string TirnelImpl::GetPortal() {
    std::lock_guard guard(m_textLock);
    return m_strPortal;
}

std::string TirnelImpl::GetUserName() {
    std::lock_guard guard(m_textLock);
    return m_strUserName;
}

void TirnelImpl::SetUserName(const std::string& user_name) {
    std::lock_guard guard(m_textLock);
    m_strUserName = user_name;
}

// The caller gets a secret of its own, which a later SetPassword does not change.
KovSecretText TirnelImpl::GetPassword() {
    std::lock_guard guard(m_textLock);
    return KovSecretText(std::string(m_strPassword.text));
}

void TirnelImpl::SetPassword(const std::string& password) {
    std::lock_guard guard(m_textLock);
    m_strPassword = std::string_view(password);
}

KovSecretText TirnelImpl::GetNewPassword() {
    std::lock_guard guard(m_textLock);
    return KovSecretText(std::string(m_strNewPassword.text));
}

void TirnelImpl::SetNewPassword(const std::string& password) {
    std::lock_guard guard(m_textLock);
    m_strNewPassword = std::string_view(password);
}

int32_t TirnelImpl::GetVpnStatus() {
    return m_nVpnStatus.load();
}

// Stores the number only. The overload with a message also reports the connection's outcome, with
// status 1 as connected.
void TirnelImpl::SetVpnStatus(int32_t status) {
    m_nVpnStatus.store(status);
}

bool TirnelImpl::IsReconnection() {
    return m_bReconnection.load();
}

// ---- statics ----

std::string TirnelImpl::LoadLocalizationString(const std::string& key) {
    try {
        return kovplatform::resource_string(key);
    } catch (const kovplatform::PlatformError& error) {
        KOV_DEBUG("Error happens when getting local string for \"%s\", error 0x%x: %s.\n", key.c_str(),
                  error.code(), error.what());
        // Falling back to the key lets OnConnectionFinished pass a finished sentence such as
        // "Cannot setup VPN connection!" and still have a text to show when the lookup throws.
        return key;
    }
}

int32_t TirnelImpl::RotateLogFile() {
    return kov_log_rotate_file();
}

void TirnelImpl::LogMessage(const std::string& text) {
    // The text goes on as a C string, so it ends at the first null character.
    kov_log_message_literal(text.c_str());
}
