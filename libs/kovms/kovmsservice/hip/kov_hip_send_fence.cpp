// Passages of HIP exchanges through the fence, and the raises that close it.
#include "hip/kov_hip_send_fence.h"

#include "kov_log.h"
#include "kovplatform/platform_error.h"

KovHipSendFence::KovHipSendFence() {
    try {
        m_breakIn = std::make_unique<kovplatform::Event>(kovplatform::EventReset::Manual, false);
    } catch (const kovplatform::PlatformError& error) {
        // The raises still wait for the exchanges, to their own ends.
        KOV_ERROR("Cannot create the HIP send fence's event, error 0x%X: %s\n", error.code(), error.what());
    }
}

KovHipSendFence::Passage::Passage(KovHipSendFence& fence) : fence_(fence) {
    std::unique_lock lock(fence_.m_lock);
    fence_.m_changed.wait(lock, [&] { return fence_.m_raising == 0; });
    ++fence_.m_open;
    // Not set here: it is set only while a raise waits or runs.
    breakIn_.emplace(fence_.m_breakIn.get());
}

KovHipSendFence::Passage::~Passage() {
    breakIn_.reset();
    std::lock_guard lock(fence_.m_lock);
    --fence_.m_open;
    fence_.m_changed.notify_all();
}

void KovHipSendFence::Raise(const std::function<void()>& raise) {
    std::unique_lock lock(m_lock);
    ++m_raising;
    if (m_breakIn)
        m_breakIn->set();
    if (m_open != 0)
        KOV_DEBUG("Ending %d HIP exchanges before the network discover SN is raised\n", m_open);
    m_changed.wait(lock, [&] { return m_open == 0; });
    raise();
    if (--m_raising == 0 && m_breakIn)
        m_breakIn->reset();
    m_changed.notify_all();
}
