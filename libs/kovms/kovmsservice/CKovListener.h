#pragma once
// The service's agent channel. On this platform the plug-in calls the
// service's handlers directly; the channel only carries replies to it.
class CKovMSService;

class CKovListener {
public:
    explicit CKovListener(CKovMSService* owner) : m_owner(owner) {}
    virtual ~CKovListener() = default;
    CKovListener(const CKovListener&) = delete;
    CKovListener& operator=(const CKovListener&) = delete;

    // Starts and stops the command channel; 0 on success.
    virtual int Start();
    virtual int Stop();

    // Hands a finished reply text to the agent; 0 when delivered.
    virtual int SendToAgent(int socket, const char* text, int length);

    // The agent's process id from a portal request (nothing on this platform).
    virtual void SetAgentProcessId(int /*pid*/) {}

    CKovMSService* GetOwner() const { return m_owner; }
    void SetOwner(CKovMSService* owner) { m_owner = owner; }

protected:
    CKovMSService* m_owner;
};
