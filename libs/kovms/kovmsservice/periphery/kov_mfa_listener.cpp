// The multi-factor notice monitor: a UDP listener (IPv6 and IPv4 senders)
// for the notices a firewall sends when some access needs a second factor.
// A notice whose URL points to a trusted host and is harmless goes to the
// agent as an "mfa-notification" reply; one prompt at a time, a burst that
// came in while it was raised is dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "periphery/kov_periphery_monitors.h"
#include "config/CKovPortalCfg.h"
#include "CObjDB.h"
#include "kov_cert_name.h"
#include "kov_connect.h"
#include "kov_log.h"
#include "periphery/kov_mfa_message.h"
#include "kov_server_msg.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/thread.h"

namespace {

constexpr int kDefaultMfaPort = 4501;
constexpr int kReceiveBufferBytes = 65536;
constexpr int kMaxDroppedPerRound = 1024;  // the rest waits for the next round

// Owns the descriptor so that every return of RunMfaListener closes it; a failed socket call (-1)
// is left alone. Copying is forbidden because two owners would close the same number twice.
class SocketFd {
public:
    explicit SocketFd(int fd) : fd_(fd) {}
    ~SocketFd() {
        if (fd_ >= 0)
            close(fd_);
    }
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

int KovPeripheryMonitors::MfaListeningPort() {
    int port = host_->ConfigInteger("mfa-listening-port", kDefaultMfaPort);
    // The range check protects the 16-bit cast made before the bind: 70000 would wrap to 4464, but
    // here it falls back to 4501.
    if (port < 1 || port > 65535) {
        KOV_ERROR("MFA listening port %d is out of range, using %d\n", port, kDefaultMfaPort);
        return kDefaultMfaPort;
    }
    return port;
}

int KovPeripheryMonitors::StartMfaListener() {
    // The lock keeps two callers from both finding no listener and starting one each.
    std::lock_guard lock(state.m_csMfaThread);
    if (mfaListener && !mfaListener->finished())
        return 0;
    // A thread that ended by itself leaves its handle behind. It is joined and closed here so that
    // a new one can be created in the same place.
    if (mfaListener) {
        mfaListener->join(kovplatform::kInfinite);  // ended already
        kov_thread_close(&mfaListener);
    }
    KOV_DEBUG("start a multi-factor auth monitor thread\n");
    // An earlier stop may have left this event signalled, and the new thread would then quit on
    // its first wait. The reset therefore has to come before the thread is created.
    if (kovplatform::Event* quit = host_->Signals().MfaQuitEvent())
        quit->reset();
    if (kov_thread_create(&mfaListener, &KovPeripheryMonitors::MfaListenerThread, this) != 0) {
        KOV_ERROR("Failed to start multi-factor auth monitor thread\n");
        return -1;
    }
    return 0;
}

unsigned long KovPeripheryMonitors::MfaListenerThread(void* monitors) {
    auto* self = static_cast<KovPeripheryMonitors*>(monitors);
    if (!self) {
        KOV_ERROR("MFA thread parameter is NULL. quits.\n");
        return static_cast<unsigned long>(-1);
    }
    KOV_DEBUG("MFA monitor thread starts.\n");
    return static_cast<unsigned long>(self->RunMfaListener());
}

int KovPeripheryMonitors::RunMfaListener() {
    IKovPeripheryHost& host = *host_;
    kovplatform::Event* const mfaQuit = host.Signals().MfaQuitEvent();
    kovplatform::Event* const threadsQuit = host.Signals().QuitEvent();
    if (!mfaQuit || !threadsQuit) {
        KOV_ERROR("MFA thread has no quit events. quits.\n");
        return -1;
    }
    SocketFd sock(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        KOV_ERROR("sk != -1 assertion failed with error %d!\n", errno);
        return 0;
    }
    int size = kReceiveBufferBytes;
    // A refused buffer size is only logged; the listener goes on with the system's default and may
    // lose more of a burst.
    if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        KOV_INFO("MFA thread setting SO_REVBUF failed with error %d\n", errno);
    // No SO_REUSEADDR: no other program may share the port and read or
    // forge the notices.
    int v6only = 0;
    // With the option off, one IPv6 socket also receives IPv4 datagrams, whose senders appear as
    // mapped addresses such as ::ffff:192.0.2.1.
    if (setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0)
        KOV_ERROR("MFA thread setting IPPROTO_IPV6 failed with error %d\n", errno);
    const int port = MfaListeningPort();
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(static_cast<uint16_t>(port));
    KOV_DEBUG("MFA thread port binding to %d\n", port);
    if (bind(sock.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        KOV_ERROR("MFA thread port binding failed with error %d\n", errno);
        return -1;
    }

    // The worker is counted only once the socket is bound, so the early returns above need no
    // LeaveWorker.
    host.Signals().EnterWorker();
    while (mode_->Running()) {
        KOV_DEBUG("MFA thread waiting for events.\n");
        kovplatform::Event* events[] = {mfaQuit, threadsQuit};
        pollfd entry{sock.get(), POLLIN, 0};
        // The events keep their array positions: 0 stops only this listener, 1 stops all the
        // service's threads. The wait has no time limit, so a stop must signal one of them.
        int result = kovplatform::wait_events_and_sockets(events, 2, &entry, 1, kovplatform::kInfinite);
        if (result == 0) {
            KOV_DEBUG("MFA thread got quit event.\n");
            break;
        }
        // The running state is read again because it may have changed during the wait; a notice
        // that arrives while the service stops is not handled.
        if (result == 1 || !mode_->Running()) {
            KOV_DEBUG("MFA thread got exit event.\n");
            break;
        }
        if (result == kovplatform::kWaitSocketReady) {
            KOV_DEBUG("MFA thread got socket events.\n");
            ProcessMfaPacket(sock.get());
        } else {
            KOV_DEBUG("Wait for MFAuthThread event returns %u\n", static_cast<unsigned>(result));
        }
    }
    KOV_DEBUG("MFA thread quits.\n");
    host.Signals().LeaveWorker();
    return 0;
}

int KovPeripheryMonitors::ProcessMfaPacket(int sock) {
    int ready = kov_socket_check_read(sock, nullptr);
    if (ready <= 0)
        return ready;
    uint8_t datagram[KOV_MFA_DATAGRAM_MAX];
    sockaddr_in6 from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's real length even when it exceeds the buffer,
    // which is how the test below notices a cut one. MSG_DONTWAIT keeps the thread from blocking
    // if the datagram is gone after the readiness check.
    ssize_t n = recvfrom(sock, datagram, sizeof datagram, MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) {
        KOV_INFO("MFA socket recv fails with error %d\n", errno);
        return -1;
    }
    char source[INET6_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET6, &from.sin6_addr, source, sizeof source);
    if (static_cast<size_t>(n) > sizeof datagram) {
        KOV_ERROR("MFA datagram of %zd bytes from %s is longer than %zu, ignored\n", n, source, sizeof datagram);
        return 0;
    }
    KOV_DEBUG("MFA received %d bytes from %s\n", static_cast<int>(n), source);
    if (kov_debug_level >= KOV_LEVEL_DUMP)
        kov_log_hex_dump(datagram, static_cast<uint32_t>(n));
    // Comparing the counter before and after shows whether this notice really raised a prompt. A
    // rejected or unsent notice leaves the queue alone, so a valid one waiting behind it still
    // gets its turn.
    const uint64_t raised = state.m_nMfaNoticesRaised.load();
    HandleMfaNotice(datagram, static_cast<size_t>(n));
    if (state.m_nMfaNoticesRaised.load() != raised)
        DropMfaBurst(sock);
    return 0;
}

void KovPeripheryMonitors::DropMfaBurst(int sock) {
    int dropped = 0;
    uint8_t scrap[1];
    // Each recv removes a whole datagram, however little of it fits the one-byte buffer, and an
    // empty one counts too. The limit returns the thread to its quit events under a steady stream:
    // of 1500 waiting, 1024 are dropped and 476 are handled as ordinary notices afterwards.
    while (dropped < kMaxDroppedPerRound && recv(sock, scrap, sizeof scrap, MSG_TRUNC | MSG_DONTWAIT) >= 0)
        ++dropped;
    if (dropped > 0)
        KOV_INFO("MFA: %d notices that came while a prompt was raised are dropped\n", dropped);
}

int KovPeripheryMonitors::HandleMfaNotice(const uint8_t* datagram, size_t length) {
    std::string url;
    // -1 stands for a malformed or unacceptable notice, 0 for one that was passed on or left aside
    // on purpose. The URL goes through scheme, headless mode, trusted host and character checks in
    // that order, and nothing is stored until all of them pass.
    switch (kov_mfa_parse(datagram, length, url)) {
    case KovMfaParse::BadInput:
    case KovMfaParse::Overrun:
        return -1;
    case KovMfaParse::NoUrl:
        KOV_DEBUG("CKovMSService::MFAuthHandleMsg: no url in the message\n");
        return 0;
    case KovMfaParse::Url:
        break;
    }
    // The URL comes from the network, so log lines use this prepared form and the printable host,
    // while the checks work on the raw text.
    const std::string shown = kov_mfa_url_for_log(url);
    KOV_DEBUG("CKovMSService::MFAuthHandleMsg: received url=%s\n", shown.c_str());
    if (!kov_mfa_url_scheme_ok(url)) {
        KOV_ERROR("CKovMSService::MFAuthHandleMsg: received unsafe url\n");
        return -1;
    }
    const std::string host = kov_mfa_url_host(url);
    const std::string hostShown = kovplatform::printable_text(host, 256);
    KOV_DEBUG("CKovMSService::MFAuthHandleMsg: host name =%s\n", hostShown.c_str());
    if (mode_->Headless()) {
        KOV_ERROR("HeadlessMode: don't support MFA notification\n");
        return 0;
    }
    if (!IsHostTrusted(host.c_str())) {
        KOV_WARN("CKovMSService::MFAuthHandleMsg: The host (%s) is not in the trusted host list.\n", hostShown.c_str());
        return 0;
    }
    switch (kov_mfa_url_chars_fault(url)) {
    case KovMfaUrlFault::None:
        break;
    case KovMfaUrlFault::NoQuestion:
        KOV_ERROR("Cannot find question mark in MFA url %s\n", shown.c_str());
        return -1;
    case KovMfaUrlFault::Scheme:
    case KovMfaUrlFault::UnsafeChars:
        KOV_ERROR("MFA url %s is not safe string\n", shown.c_str());
        return -1;
    case KovMfaUrlFault::UnsafeQuery:
        KOV_ERROR("The part of MFA url %s is not safe\n", shown.c_str());
        return -1;
    }
    {
        // The URL is stored before the send because AddMfaNotice reads it from the state when the
        // reply is built. The lock is released first, as AddMfaNotice takes it too.
        std::lock_guard lock(state.m_csMfa);
        state.m_strMfaUrl = url.c_str();
    }
    if (host_->AgentNotifier().SendResponseToClient(0, KOV_SERVER_MFA_NOTIFICATION) == 0) {
        // Counted only after a successful send, since ProcessMfaPacket takes a change as the sign
        // to drop the waiting burst.
        ++state.m_nMfaNoticesRaised;
        KOV_DEBUG("CKovMSService::MFAuthHandleMsg: MFA message is sent to QvA.\n");
    } else {
        KOV_INFO("CKovMSService::MFAuthHandleMsg: SendResponseToClient failed to send MFA message to QvA.\n");
    }
    return 0;
}

bool KovPeripheryMonitors::IsHostTrusted(const char* host) {
    // Holding the shared pointer keeps this configuration and its list alive during the loop, even
    // if the portal switches to another one.
    std::shared_ptr<CKovPortalCfg> cfg = host_->Portal().Config();
    if (!cfg || !cfg->m_pVecTrustedHostList) {
        KOV_ERROR("CKovMSService::IsHostInTrustedList() trusted host list isn't initialized!\n");
        return false;
    }
    const std::string shown = kovplatform::printable_text(host ? host : "", 256);
    for (const CString& pattern : *cfg->m_pVecTrustedHostList) {
        // The first matching pattern decides. A null host or an empty list matches nothing and
        // gives false.
        if (host && CheckDomainNameMatch(host, pattern.c_str())) {
            KOV_DEBUG("CKovMSService::IsHostInTrustedList: found match of hose (%s) with pattern(%s)\n",
                      shown.c_str(), pattern.c_str());
            return true;
        }
    }
    KOV_DEBUG("CKovMSService::IsHostInTrustedList() host = %s is not in trusted host list!\n", shown.c_str());
    return false;
}

void KovPeripheryMonitors::AddMfaNotice(kov_obj* root) {
    CString url;
    {
        std::lock_guard lock(state.m_csMfa);
        // Copies the most recently accepted URL, since each new notice overwrites the last. The
        // lock is not held while the configuration is read and the reply filled.
        url = state.m_strMfaUrl;
    }
    CString message = host_->ConfigText("mfa-notification-msg", "");
    CObj(root).SetString("mfa-auth-url", url.c_str());
    CObj(root).SetString("mfa-notification-msg", message.c_str());
    KOV_DEBUG("CKovMSService::AddMFANotificationToResponse: Sending MFA notification message to QvA.\n\t %s=%s\n\t%s=%s\n",
              "mfa-auth-url", kov_mfa_url_for_log(url.c_str()).c_str(), "mfa-notification-msg", message.c_str());
}
