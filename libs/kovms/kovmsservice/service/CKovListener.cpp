// The command channel's listener and the dispatch of agent requests.
#include "service/CKovListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tunnel/CControlManager.h"
#include "service/CKovMSService.h"
#include "CObjDB.h"
#include "CTranslate.h"
#include "kov_cred_text.h"
#include "kov_log.h"
#include "kov_server_msg.h"
#include "kov_tick_count.h"
#include "kov_util.h"

namespace {

// Runs the agent channel on one server thread, from socket set-up to shutdown. StartListener
// accepts a connection and ServeAgent stays with it, calling ProcessReceiveData, which has Recv
// read and decipher a frame into m_socketBuffer, passes the text to MsgHandler and wipes it. In
// headless mode the same loop also replays the stored portal request once its time has come. Stop
// works through m_bRunning and m_exitEvent, and the waits for connections and data watch that
// event so they end early.
constexpr unsigned char kFipsMarker[8] = {0x12, 0x10, 0x11, 0x18, 0x20, 0x23, 0x30, 0x37};
constexpr char kFipsFailedRequest[] = "<request><type>kov-fips-initialization-failed</type></request>";
// The marker's 8 bytes plus the request's 62 characters, without the terminating NUL. Changing
// either constant means changing this sum, since the comparison in Recv relies on it.
constexpr int kFipsPlainLength = 70;
constexpr int kSetupAttempts = 20;
constexpr int kRetryDelays[] = {15, 30, 60, 120, 300, 600};

// A step of the listening socket's set-up (returning 0 on success), tried
// up to kSetupAttempts times a second apart while the listener runs; false
// when it never succeeded or the listener was stopped.
template <typename Step>
bool retry_setup_step(const char* what, const std::atomic<bool>& running, kovplatform::Event& exitEvent, Step step) {
    // No pause follows the last attempt, so 20 failures take about 19 seconds. A set exit event
    // breaks off the pause and gives false, just as running out of attempts does.
    for (int left = kSetupAttempts; left > 0 && running.load(); --left) {
        if (step() == 0)
            return true;
        KOV_ERROR("listenSocket %s failed: %d, %s\n", what, left, strerror(errno));
        if (left > 1 && exitEvent.wait(1000))
            break;
    }
    return false;
}

// The monotonic clock keeps read deadlines right when the system time is changed. For example, 12
// s and 345678901 ns give 12345.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The length field: ASCII decimal digits followed only by NUL bytes; the
// value must lie in 1..KOV_LISTENER_MAX_PAYLOAD. -1 when it does not.
int parse_length_field(const unsigned char* field) {
    int i = 0;
    long long value = 0;
    while (i < KOV_LISTENER_HEADER_SIZE && field[i] >= '0' && field[i] <= '9') {
        value = value * 10 + (field[i] - '0');
        // Tested after each digit, so even 16 digits cannot overflow: "1048576" passes and
        // "1048577" is refused. Leading zeros are accepted, while "0" fails the final test.
        if (value > KOV_LISTENER_MAX_PAYLOAD)
            return -1;
        ++i;
    }
    if (i == 0)
        return -1;
    for (int j = i; j < KOV_LISTENER_HEADER_SIZE; ++j)
        if (field[j] != '\0')
            return -1;
    return value > 0 ? static_cast<int>(value) : -1;
}

}  // namespace

// The owner is not owned and may be null; the methods here test it before use. The null clock
// passed below installs the system's time.
CKovListener::CKovListener(CKovMSService* owner)
    : m_owner(owner), m_translate(std::make_unique<CTranslate>()) {
    SetRetryClock(nullptr);
}

void CKovListener::SetRetryClock(std::function<int64_t()> now) {
    m_retryClock = now ? std::move(now) : [] { return static_cast<int64_t>(time(nullptr)); };
}

CKovListener::~CKovListener() {
    // The qualified call states what happens in any case: in a destructor a virtual call does not
    // reach a derived class's override. It comes before the wipe because the server thread writes
    // to this buffer.
    CKovListener::Stop();
    if (!m_socketBuffer.empty())
        kov_wipe_bytes(m_socketBuffer.data(), m_socketBuffer.size());
}

void CKovListener::CloseSocket(int& socket) {
    if (socket >= 0) {
        ::close(socket);
        // Marks the descriptor as gone, so that a second call does not close a number the system
        // may have given to something else.
        socket = -1;
    }
}

int CKovListener::Start() {
    // Tests whether a thread handle is held, not whether that thread still runs.
    if (m_hServerThread)
        return 0;
    m_bRunning = true;
    // Both events are manual-reset and stay set after a Stop. They must be cleared before the
    // thread exists, or a leftover exit signal would end it at once and a leftover done signal
    // would mislead the next Stop.
    m_exitEvent.reset();
    m_exitDoneEvent.reset();
    if (kov_thread_create(&m_hServerThread, &CKovListener::ServerThread, this) != 0) {
        m_bRunning = false;
        KOV_ERROR("Failed to start server thread\n");
        return -1;
    }
    return 0;
}

int CKovListener::Stop() {
    // The flag falls before the event is set, so a thread woken by the event already finds the
    // listener stopped.
    m_bRunning = false;
    m_exitEvent.set();
    // The exchange decides who closes the socket: Stop or StartListener, whichever takes the
    // descriptor out first. The other gets -1 and leaves it alone.
    int listenSocket = m_listenSocket.exchange(-1);
    if (listenSocket >= 0) {
        ::shutdown(listenSocket, SHUT_RDWR);
        ::close(listenSocket);
    }
    if (!m_hServerThread)
        return 0;
    // The first of two waits of up to 10000 ms each, so a Stop during a long request can take
    // about 20 seconds. The result is 0 even when the time runs out.
    if (!m_exitDoneEvent.wait(KOV_LISTENER_STOP_WAIT_MS))
        KOV_WARN("failed to wait for server thread quit done\n");
    kov_thread_handle* handles[] = {&m_hServerThread};
    kov_thread_join_multiple_within(1, handles, KOV_LISTENER_STOP_WAIT_MS);
    kov_thread_close(&m_hServerThread);
    return 0;
}

unsigned long CKovListener::ServerThread(void* listener) {
    KOV_INFO("Start ServerThread\n");
    auto* self = static_cast<CKovListener*>(listener);
    int result = self->StartListener();
    // Set whichever way StartListener returned, so Stop does not sit out its wait after a failed
    // set-up.
    self->m_exitDoneEvent.set();
    return static_cast<unsigned long>(result);
}

bool CKovListener::CheckPeer(uint32_t peerAddress, uint16_t /*peerPort*/) {
    return peerAddress == htonl(INADDR_LOOPBACK);
}

void CKovListener::ServeAgent(int client) {
    m_clientSocket = client;
    // In headless mode a new connection starts with no pending retry, a count of zero and no
    // stored request from the agent before it.
    if (m_owner && m_owner->IsHeadlessMode()) {
        m_tNextRetry = 0;
        m_nRetryCount = 0;
        m_storedPortalRequest.Wipe();
        m_bHasStoredPortalRequest = false;
    }
    while (m_bRunning.load()) {
        // Zero means that nothing arrived in time and keeps the connection; a negative result,
        // from reading or from the handler, ends it. The receive timeout thus also sets how often
        // the retry below is looked at.
        if (ProcessReceiveData(client) < 0) {
            KOV_INFO("Error processing receive data from client\n");
            break;
        }
        if (m_owner && m_owner->IsHeadlessMode() && m_tNextRetry)
            RetryQvAPortalCmd();
    }
    KOV_INFO("close client socket\n");
    // Cleared before the close, so that a later reader of the member does not pick up a closed
    // descriptor.
    m_clientSocket = -1;
    ::close(client);
}

int CKovListener::StartListener() {
    KOV_DUMP("Start %s\n", "CKovListener::StartListener");
    int listenSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listenSocket < 0) {
        KOV_DEBUG("not able create socket, do we has the priviledge? last error=%d(%s)\n", errno, strerror(errno));
        return -1;
    }
    // Lets a restarted service bind the port while connections of the previous run are still in
    // TIME_WAIT.
    int on = 1;
    if (setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        KOV_ERROR("setsockopt SO_REUSEADDR failed\n");
        ::close(listenSocket);
        m_killServiceEvent.set();
        return -1;
    }
    SetSocketOptions(listenSocket);
    // Set before listen, so that accepted connections inherit the sizes. A failure is logged and
    // set-up goes on with the system's defaults.
    int size = 0x10000;
    if (setsockopt(listenSocket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0)
        KOV_ERROR("CKovMSService::ServerThread - set SO_SNDBUF failed on %d\n", listenSocket);
    if (setsockopt(listenSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
        KOV_ERROR("CKovMSService::ServerThread - set SO_REVBUF failed on %d\n", listenSocket);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    const bool bound = retry_setup_step("bind", m_bRunning, m_exitEvent, [&] {
        return bind(listenSocket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    });
    if (!bound) {
        OnBindFailed();
        ::close(listenSocket);
        m_killServiceEvent.set();
        return -1;
    }
    const bool listening =
        retry_setup_step("listen", m_bRunning, m_exitEvent, [&] { return listen(listenSocket, SOMAXCONN); });
    if (!listening) {
        ::close(listenSocket);
        m_killServiceEvent.set();
        return -1;
    }
    sockaddr_in boundAddress{};
    socklen_t boundLength = sizeof boundAddress;
    // Needed for port 0, where the system picks the port at bind and it can be learned just from
    // the socket.
    getsockname(listenSocket, reinterpret_cast<sockaddr*>(&boundAddress), &boundLength);
    // Must be stored before m_bRunning is tested. A Stop that came earlier found -1 and could not
    // close the socket, but the test then sees the flag down; a Stop that comes later finds the
    // descriptor here.
    m_listenSocket = listenSocket;
    m_boundPort = ntohs(boundAddress.sin_port);
    if (!m_bRunning.load()) {
        // Stop came while the socket was set up.
        if (m_listenSocket.exchange(-1) >= 0)
            ::close(listenSocket);
        return 0;
    }
    OnListening();
    if (m_owner) {
        // A daemon service in pre-logon logs in as the pre-logon user from
        // now on; any other service starts nothing here.
        m_owner->StartPrelogonThread();
        m_owner->ControlQvEnforcer();
        m_owner->CheckIfQvIsDisabled();
    }

    while (m_bRunning.load()) {
        // Looked at before each accept, so a mode entered while an agent is served takes effect
        // after that connection has ended.
        if (m_owner && m_owner->IsInFipsDisabledMode()) {
            KOV_DEBUG("fips disabled mode, stop listener..\n");
            break;
        }
        pollfd accepting{listenSocket, POLLIN, 0};
        kovplatform::Event* events[] = {&m_exitEvent};
        // Waits without limit on the exit event and the socket together; result 0 is the exit
        // event, which lets Stop end the wait.
        int waited = kovplatform::wait_events_and_sockets(events, 1, &accepting, 1, kovplatform::kInfinite);
        if (waited == 0 || !m_bRunning.load())
            break;
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        int client = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
        // After a Stop has closed the socket a failed accept is expected and ends the loop
        // unlogged. Other failures cost one connection attempt, not the listener.
        if (client < 0) {
            if (!m_bRunning.load())
                break;
            KOV_ERROR("accept failed: %d(%s)\n", errno, strerror(errno));
            continue;
        }
        char peerText[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, peerText, sizeof peerText);
        KOV_INFO("New Connection(%s:%d) with socket(%d)\n", peerText, ntohs(peer.sin_port), client);
        if (!CheckPeer(peer.sin_addr.s_addr, ntohs(peer.sin_port))) {
            KOV_ERROR("Connected by non-KovQvA. Close socket.\n");
            ::close(client);
            continue;
        }
        KOV_DUMP("Connected by KOV product\n");
        // Blocks until this agent is done and closes its socket. Further agents wait in the listen
        // backlog meanwhile.
        ServeAgent(client);
        if (!m_bRunning.load()) {
            KOV_INFO("Server thread will quit\n");
            break;
        }
        // An agent that drops its connection straight away does not keep
        // the thread busy: the next one is taken after a pause, which a
        // stop ends.
        if (m_exitEvent.wait(m_nNextAgentWaitMs))
            break;
    }
    if (m_listenSocket.exchange(-1) >= 0)
        ::close(listenSocket);
    // IsListening reads this port, so zero is what tells others that the channel is down.
    m_boundPort = 0;
    KOV_INFO("ServerThread exited\n");
    return 0;
}

bool CKovListener::ReadFull(int socket, unsigned char* out, size_t length, int64_t deadlineMs) {
    size_t got = 0;
    while (got < length) {
        // The deadline is a fixed point in time, shared by a frame's header and payload. A sender
        // that trickles single bytes does not extend it.
        int64_t left = deadlineMs - now_ms();
        if (left <= 0) {
            KOV_ERROR("read() timed out after %zu of %zu bytes\n", got, length);
            return false;
        }
        pollfd reading{socket, POLLIN, 0};
        kovplatform::Event* events[] = {&m_exitEvent};
        int waited = kovplatform::wait_events_and_sockets(events, 1, &reading, 1, static_cast<int>(left));
        if (waited == 0)
            return false;  // stopping
        // Goes back to the top, where the spent deadline is logged and returned as a failure.
        if (waited == kovplatform::kWaitTimeout)
            continue;
        // recv may deliver less than asked. If 10 of 16 bytes come, the next round asks for 6 at
        // out + 10.
        ssize_t n = ::recv(socket, out + got, length - got, 0);
        if (n == 0) {
            KOV_ERROR("read(zero byte) failed: %u\n", static_cast<unsigned>(errno));
            return false;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            KOV_ERROR("read() failed: %u\n", static_cast<unsigned>(errno));
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

int CKovListener::Recv(int socket, int timeoutMs) {
    if (socket < 0) {
        KOV_ERROR("not connected\n");
        return -1;
    }
    pollfd reading{socket, POLLIN, 0};
    kovplatform::Event* events[] = {&m_exitEvent};
    // The idle wait is bounded by timeoutMs; the frame's own 5000 ms start after it, once
    // something can be read.
    int waited = kovplatform::wait_events_and_sockets(events, 1, &reading, 1, timeoutMs);
    if (waited == 0)
        return -1;  // stopping
    if (waited == kovplatform::kWaitTimeout)
        return 0;
    // A hang-up or error also counts as readable: ReadFull then meets it in recv and the
    // connection ends with -1.
    if (!(reading.revents & (POLLIN | POLLHUP | POLLERR))) {
        KOV_ERROR("return %d, fd %d is not set\n", waited, socket);
        return -1;
    }

    const int64_t deadline = now_ms() + KOV_LISTENER_READ_DEADLINE_MS;
    unsigned char header[KOV_LISTENER_HEADER_SIZE] = {};
    if (!ReadFull(socket, header, sizeof header, deadline))
        return -1;
    int length = parse_length_field(header);
    if (length < 0) {
        KOV_ERROR("Invalid message length field; the connection is dropped\n");
        return -1;
    }
    // The buffer grows and is never shrunk here: a 1000-byte payload needs 5096 bytes, and a later
    // one of 500 reuses them. The spare room also takes the NUL that ProcessReceiveData adds.
    if (static_cast<size_t>(length) + 4096 > m_socketBuffer.size()) {
        try {
            m_socketBuffer.assign(static_cast<size_t>(length) + 4096, 0);
        } catch (const std::bad_alloc&) {
            m_socketBuffer.clear();
            KOV_ERROR("failed to allocate memory for socket buffer. Length = %d.\n", 0);
            return -1;
        }
    }
    std::vector<unsigned char> payload(static_cast<size_t>(length), 0);
    auto wipe_payload = [&payload]() { kov_wipe_bytes(payload.data(), payload.size()); };
    if (!ReadFull(socket, payload.data(), payload.size(), deadline)) {
        wipe_payload();
        return -1;
    }
    // With FIPS mode required, this one request is taken without deciphering. It is passed on with
    // its marker, and bytes past the 70th are dropped.
    if (m_owner && m_owner->GetInitSettings().fipsModeRequired && length >= kFipsPlainLength &&
        std::memcmp(payload.data(), kFipsMarker, sizeof kFipsMarker) == 0 &&
        std::memcmp(payload.data() + sizeof kFipsMarker, kFipsFailedRequest, kFipsPlainLength - sizeof kFipsMarker) ==
            0) {
        std::memcpy(m_socketBuffer.data(), payload.data(), kFipsPlainLength);
        m_socketBuffer[kFipsPlainLength] = 0;
        wipe_payload();
        return kFipsPlainLength;
    }
    // Carries the buffer's capacity into dec_safe and the plain length out.
    int plain = static_cast<int>(m_socketBuffer.size());
    int rc = m_translate->dec_safe(payload.data(), length, m_socketBuffer.data(), &plain);
    // With a Windows client the first failure may be met by a new cipher object and a second try
    // on the same payload. The flag keeps this from being repeated for each later bad frame.
    if (rc != 0 && !m_bTranslateReinitialised && g_controlManager && g_controlManager->IsClientOsWindows()) {
        KOV_DEBUG("Reinit translate with user context. Try again\n");
        m_translate = std::make_unique<CTranslate>();
        m_bTranslateReinitialised = true;
        // The failed call may have changed the value, so the capacity is set again.
        plain = static_cast<int>(m_socketBuffer.size());
        rc = m_translate->dec_safe(payload.data(), length, m_socketBuffer.data(), &plain);
    }
    wipe_payload();
    if (rc != 0) {
        KOV_ERROR("Failed to decrypt data\n");
        return -1;
    }
    return plain;
}

int CKovListener::ProcessReceiveData(int socket) {
    static std::atomic<unsigned> calls{0};
    CControlManager* manager = g_controlManager;
    bool windows = manager && manager->IsClientOsWindows();
    // A negative setting means the default: 100 ms for a Windows client, otherwise 2000 ms.
    int timeout = m_nReceiveTimeoutMs >= 0 ? m_nReceiveTimeoutMs : (windows ? 100 : 2000);
    // Keeps the idle log sparse: 1000 rounds of 100 ms are about 100 s, and 100 rounds of 2000 ms
    // about 200 s.
    if (++calls % (windows ? 1000 : 100) == 0)
        KOV_DUMP("Recv... \n");
    int length;
    {
        // The lock covers the read alone; MsgHandler runs without it.
        std::lock_guard lock(m_listenerLock);
        length = Recv(socket, timeout);
    }
    if (length <= 0)
        return length;
    KOV_DUMP("Recv len is %d\n", length);
    m_socketBuffer[static_cast<size_t>(length)] = 0;
    char* text = reinterpret_cast<char*>(m_socketBuffer.data());
    // The handler gets the length up to the first NUL: a plain text of "abc" and its NUL has
    // length 4 and is passed as 3.
    int result = MsgHandler(socket, text, static_cast<int>(strnlen(text, static_cast<size_t>(length))));
    kov_wipe_bytes(m_socketBuffer.data(), static_cast<size_t>(length));
    int kind = m_nLastKind.load();
    // Any request clears the mark of a previous switch-off, except another switch-off, a ping, a
    // hello, or a status whose reply is being skipped.
    if (m_owner && kind != KOV_SERVER_SWITCH_OFF && kind != KOV_SERVER_PING && kind != KOV_SERVER_HELLO &&
        !(kind == KOV_SERVER_STATUS && m_owner->m_bStatusReplySkip))
        m_owner->SetPreviousSwitchOffMsg(false);
    return result;
}

int CKovListener::ScheduleTimeToRetryQvAPortalCmd() {
    // Counts 0 to 5 take the table's delays, 15 s up to 600 s, and later ones stay at 600. With
    // the clock at 1000 and count 0, the next retry is set to 1015.
    int delay = m_nRetryCount >= 0 && m_nRetryCount <= 5 ? kRetryDelays[m_nRetryCount] : 600;
    ++m_nRetryCount;
    m_tNextRetry = m_retryClock() + delay;
    KOV_INFO("HeadlessMode: Retry portal again after %d seconds.\n", delay);
    return 0;
}

int CKovListener::RetryQvAPortalCmd() {
    // A zero time means that no retry is planned. The comparison is strict, so a retry set for
    // 1015 runs from 1016 on.
    if (!m_bHasStoredPortalRequest || !m_tNextRetry || m_retryClock() <= m_tNextRetry)
        return 0;
    if (m_owner && !m_owner->IsNetworkAvailable()) {
        KOV_INFO("HeadlessMode: Skip retry portal since network is not available now.\n");
        // A skipped attempt raises the count as well, so the delays also grow while the network is
        // away.
        return ScheduleTimeToRetryQvAPortalCmd();
    }
    KOV_INFO("HeadlessMode: Retry portal, count = %d\n", m_nRetryCount);
    // Cleared before the dispatch, so that a new time set while the request is handled is not lost
    // afterwards.
    m_tNextRetry = 0;
    // The handler works on a writable text that is wiped once handed over. The copy keeps the
    // stored request whole for a further retry.
    KovSecretText copy(m_storedPortalRequest.text);
    return MsgHandler(m_clientSocket.load(), copy.text.data(), static_cast<int>(copy.size()));
}
