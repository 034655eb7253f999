#pragma once
// The service's end of the command channel to a separate agent process: a
// TCP listener on 127.0.0.1 that serves one agent connection at a time,
// reads framed and enciphered request texts and hands each to MsgHandler,
// whose table maps the request's kind to the service's handler.
//
// Frame (both directions): 16 bytes holding the payload length in ASCII
// decimal, NUL-padded, then the payload (the text with its NUL, enciphered
// with the protected-data cipher). On this platform the listener is never
// started: the plug-in calls the handlers directly and the send operation
// delivers the replies in process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kov_mem.h"
#include "tunnel/kov_tunnel_host.h"
#include "kov_thread.h"
#include "kovplatform/event.h"
#include "kovplatform/secret_text.h"

class CKovMSService;
class CObjDB;
class CTranslate;

inline constexpr uint16_t KOV_LISTENER_PORT = 4767;
inline constexpr int KOV_LISTENER_HEADER_SIZE = 16;
// Largest payload the channel accepts (a request text is a few kilobytes).
inline constexpr int KOV_LISTENER_MAX_PAYLOAD = 1 << 20;
// Bound of reading one whole frame once its first byte arrived.
inline constexpr int KOV_LISTENER_READ_DEADLINE_MS = 5000;
inline constexpr int KOV_LISTENER_STOP_WAIT_MS = 10000;
// The pause after an agent's connection ends, before the next is taken.
inline constexpr int KOV_LISTENER_NEXT_AGENT_WAIT_MS = 5000;

class CKovListener : public IKovAgentChannel {
public:
    explicit CKovListener(CKovMSService* owner);
    ~CKovListener() override;
    CKovListener(const CKovListener&) = delete;
    CKovListener& operator=(const CKovListener&) = delete;

    // Starts the server thread; 0, or -1.
    virtual int Start();
    // Stops the server thread and joins it; 0.
    virtual int Stop();
    void StopChannel() override { Stop(); }
    // The server thread's body; 0, or -1 when the socket cannot be set up.
    virtual int StartListener();
    // Called once the socket listens.
    virtual void OnListening() {}
    // The agent's process id from a portal request (nothing on this platform).
    virtual void SetAgentProcessId(int /*pid*/) {}
    // Hands a finished reply text to the agent; the result of the delivery.
    virtual int SendResponse(const char* text);
    virtual void SetSocketOptions(int /*socket*/) {}
    // Reads one frame into the socket buffer: the plain length, 0 when
    // nothing arrived in time, -1 on failure.
    virtual int Recv(int socket, int timeoutMs);
    // Reads and handles one request: 0 when nothing arrived, the handler's
    // result, or -1.
    virtual int ProcessReceiveData(int socket);
    virtual void OnAgentExit() {}
    // Whether the peer is an agent of ours (the channel is loopback only).
    virtual bool CheckPeer(uint32_t peerAddress, uint16_t peerPort);
    // Parses and dispatches one request text; 0, or -1.
    virtual int MsgHandler(int socket, char* text, int length);
    virtual void OnBindFailed() {}

    static unsigned long ServerThread(void* listener);
    int RetryQvAPortalCmd();
    int ScheduleTimeToRetryQvAPortalCmd();

    CKovMSService* GetOwner() const { return m_owner; }
    void SetOwner(CKovMSService* owner) { m_owner = owner; }
    // The port to listen on (tests use 0 for any free port) and the port
    // bound once listening.
    void SetPort(uint16_t port) { m_port = port; }
    uint16_t GetBoundPort() const { return m_boundPort.load(); }
    bool IsListening() const { return m_boundPort.load() != 0; }
    int GetLastKind() const { return m_nLastKind.load(); }
    kovplatform::Event& KillServiceEvent() { return m_killServiceEvent; }
    // Bound of the receive wait (tests shorten it).
    void SetReceiveTimeoutMs(int ms) { m_nReceiveTimeoutMs = ms; }
    // The pause before the next agent connection (tests shorten it).
    void SetNextAgentWaitMs(int ms) { m_nNextAgentWaitMs = ms; }
    // The clock of the headless retries, in seconds since 1970 (tests put
    // their own in; none restores the system's).
    void SetRetryClock(std::function<int64_t()> now);

protected:
    // Reads exactly length bytes before the deadline; false on failure.
    bool ReadFull(int socket, unsigned char* out, size_t length, int64_t deadlineMs);
    void CloseSocket(int& socket);

    CKovMSService* m_owner;
    std::atomic<int> m_listenSocket{-1};
    std::atomic<int> m_clientSocket{-1};
    std::atomic<bool> m_bRunning{false};
    kov_thread_handle m_hServerThread = nullptr;
    kovplatform::Event m_exitEvent{kovplatform::EventReset::Manual};
    kovplatform::Event m_exitDoneEvent{kovplatform::EventReset::Manual};
    kovplatform::Event m_killServiceEvent{kovplatform::EventReset::Manual};
    std::vector<unsigned char> m_socketBuffer;
    kov_mem_stats m_memStats{};
    std::unique_ptr<CTranslate> m_translate;
    bool m_bTranslateReinitialised = false;
    std::mutex m_listenerLock;
    std::atomic<int> m_nLastKind{9};
    KovSecretText m_storedPortalRequest;
    bool m_bHasStoredPortalRequest = false;
    int64_t m_tNextRetry = 0;
    std::function<int64_t()> m_retryClock;
    int m_nRetryCount = 0;
    uint16_t m_port = KOV_LISTENER_PORT;
    std::atomic<uint16_t> m_boundPort{0};
    int m_nReceiveTimeoutMs = -1;  // -1: by the client OS
    int m_nNextAgentWaitMs = KOV_LISTENER_NEXT_AGENT_WAIT_MS;


private:
    // A portal request: kept for the headless mode's retries until the
    // portal answers, its text wiped once handed over.
    int HandlePortalRequest(int socket, char* text, int length, CObjDB& request);
    // Serves one accepted agent connection until it ends or the listener stops.
    void ServeAgent(int client);
};
