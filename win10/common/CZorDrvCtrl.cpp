/*
 * Keeps one process-wide driver-control object and a stop event beside it. ZorInit makes both and
 * has to come before ZorStart, which returns 1 without the object; ZorRelease deletes both.
 * Register, Unregister and PutPacket are static, so they find the object through g_zorDrvCtrl and
 * must cope with it being null.
 */
#include "CZorDrvCtrl.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "kov_log.h"
#include "kovplatform/platform_error.h"

CZorDrvCtrl* g_zorDrvCtrl = nullptr;
kovplatform::Event* g_zorStopEvent = nullptr;

CZorDrvCtrl::CZorDrvCtrl() : m_frame(new unsigned char[ZOR_FRAME_BUFFER_SIZE]()) {}

CZorDrvCtrl::~CZorDrvCtrl() {
    Uninit();
}

int CZorDrvCtrl::Init() {
    m_state = ZOR_STATE_INITIALIZED;
    try {
        m_event = std::make_unique<kovplatform::Event>(kovplatform::EventReset::Manual, false);
    } catch (const kovplatform::PlatformError&) {
        KOV_ERROR("Create event fails with error %d!\n", errno);
        return -1;
    }
    // The Ethernet type of a frame held at the start of the buffer: IPv4.
    m_frame[12] = 0x08;
    // Bytes 12 and 13 follow the two 6-byte MAC addresses of an Ethernet header; 0x08 0x00 is the
    // type in network byte order.
    m_frame[13] = 0x00;
    return 0;
}

int CZorDrvCtrl::Start() {
    m_stopped = 0;
    m_state = ZOR_STATE_STARTED;
    return 0;
}

int CZorDrvCtrl::Stop() {
    m_state = ZOR_STATE_STOPPED;
    m_stopped = 1;
    m_fd = -1;
    return 0;
}

void CZorDrvCtrl::Uninit() {
    // Before Init there is no event to close. The state is left as it is, and a second call only
    // resets an empty pointer.
    if (m_state != ZOR_STATE_CREATED)
        m_event.reset();
}

int CZorDrvCtrl::Register(const ZorRegisterIn* in, ZorRegisterOut* out) {
    CZorDrvCtrl* self = g_zorDrvCtrl;
    if (!in || !out || !in->receive || !self)
        return 1;
    if (in->size < ZOR_REGISTER_IN_MIN_SIZE) {
        KOV_ERROR("Register inSize is too small: %d\n", static_cast<int>(in->size));
        return 1;
    }
    if (out->size < ZOR_REGISTER_OUT_MIN_SIZE) {
        KOV_ERROR("Register outSize is too small: %d\n", static_cast<int>(out->size));
        return 1;
    }
    // Callback and context change together under the lock, so Unregister never compares against a
    // half-written pair. A later registration replaces the earlier one.
    std::lock_guard lock(self->m_lock);
    self->m_receive = in->receive;
    self->m_context = in->context;
    out->driverContext = 0;
    out->putPacket = &CZorDrvCtrl::PutPacket;
    std::memcpy(out->mac, self->m_mac, sizeof self->m_mac);
    return 0;
}

void CZorDrvCtrl::Unregister(void* context) {
    CZorDrvCtrl* self = g_zorDrvCtrl;
    if (!self)
        return;
    std::lock_guard lock(self->m_lock);
    // A caller whose registration was already replaced by another context must not remove the
    // newer one.
    if (self->m_context != context)
        return;
    self->m_receive = nullptr;
    self->m_context = nullptr;
}

int CZorDrvCtrl::PutPacket(const unsigned char* /*frame*/, uint32_t /*length*/, void* /*context*/) {
    CZorDrvCtrl* self = g_zorDrvCtrl;
    if (!self)
        return 1;
    // m_fd starts at -1 and Stop sets it back to -1, so this branch refuses the frame.
    if (self->m_fd == -1) {
        KOV_DEBUG("Device fd is not ready\n");
        return -1;
    }
    return 0;
}

void ZorRelease() {
    delete g_zorDrvCtrl;
    g_zorDrvCtrl = nullptr;
    delete g_zorStopEvent;
    g_zorStopEvent = nullptr;
}

int ZorInit() {
    if (g_zorDrvCtrl && g_zorStopEvent)
        return 0;  // already made for this process; a second object would leak the first
    // Reached when at least one global is null; a leftover partner is deleted before its pointer
    // is overwritten.
    ZorRelease();
    try {
        g_zorStopEvent = new kovplatform::Event(kovplatform::EventReset::Manual, false);
    } catch (const kovplatform::PlatformError&) {
        KOV_ERROR("Cannot create global stop event!\n");
        return 2;
    } catch (const std::bad_alloc&) {
        KOV_ERROR("Cannot create global stop event!\n");
        return 2;
    }
    g_zorDrvCtrl = new (std::nothrow) CZorDrvCtrl();
    if (!g_zorDrvCtrl) {
        KOV_ERROR("Out of memory!!!!\n");
        ZorRelease();
        return 3;
    }
    if (g_zorDrvCtrl->Init() != 0) {
        ZorRelease();
        return 4;
    }
    return 0;
}

int ZorStart() {
    if (!g_zorDrvCtrl) {
        KOV_ERROR("Driver control is not created!\n");
        return 1;
    }
    g_zorDrvCtrl->Start();
    return 0;
}

int ZorStartEx(const ZorServiceCallbackTable* table) {
    // The result comes from ZorStart alone: a null table, or one of size 8, is logged but does not
    // change it.
    int result = ZorStart();
    if (!table)
        KOV_ERROR("Service callback table is empty!\n");
    else if (table->size < ZOR_CALLBACK_TABLE_MIN_SIZE)
        KOV_ERROR("Service callback table size %u is too small!\n", table->size);
    else
        KOV_INFO("Service callback table gets set.\n");
    return result;
}
