#pragma once
// The fence between the HIP requests and the logouts. Every logout raises
// the network-discover serial before it is sent, and a HIP request is sent
// only while the serial it was prepared under still holds. The check and the
// request's exchange form one passage through the fence, and a raise waits
// until no passage is open: so no HIP request that checked the old serial
// can reach a gateway after a logout. A raise first breaks in on the
// passages in flight (their connects and TLS exchanges end at once), and
// passages that come while it runs wait for it, so they see the new serial.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kov_connect_cancel.h"
#include "kovplatform/event.h"

class KovHipSendFence {
public:
    KovHipSendFence();
    KovHipSendFence(const KovHipSendFence&) = delete;
    KovHipSendFence& operator=(const KovHipSendFence&) = delete;

    // One HIP exchange, from the serial check to its end. The thread that
    // holds it must not raise the serial.
    class Passage {
    public:
        explicit Passage(KovHipSendFence& fence);
        ~Passage();
        Passage(const Passage&) = delete;
        Passage& operator=(const Passage&) = delete;

    private:
        KovHipSendFence& fence_;
        std::optional<KovThreadQuitEvent> breakIn_;
    };

    // Ends the exchanges of the open passages, waits until none is open
    // and runs raise while none can open.
    void Raise(const std::function<void()>& raise);

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_open = 0;     // passages open
    int m_raising = 0;  // raises waiting or running
    std::unique_ptr<kovplatform::Event> m_breakIn;  // set while a raise waits or runs
};
