#pragma once
// The virtual-interface driver control. Packets reach the device through the
// VPN channel here, so the object has no device behind it: it keeps its
// state, hands out the adapter's MAC address and a put-packet function, and
// refuses to deliver frames.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "kovplatform/event.h"

inline constexpr size_t ZOR_FRAME_BUFFER_SIZE = 65536;
inline constexpr uint32_t ZOR_CALLBACK_TABLE_MIN_SIZE = 16;
inline constexpr uint32_t ZOR_REGISTER_IN_MIN_SIZE = 24;
inline constexpr uint32_t ZOR_REGISTER_OUT_MIN_SIZE = 32;

// Driver states.
enum : uint32_t {
    ZOR_STATE_CREATED = 0,
    ZOR_STATE_INITIALIZED = 1,
    ZOR_STATE_STARTED = 2,
    ZOR_STATE_STOPPED = 3,
};

using ZorReceiveCallback = int (*)(void* context, const unsigned char* frame, uint32_t length);
using ZorPutPacketFunction = int (*)(const unsigned char* frame, uint32_t length, void* context);
using ZorServiceCallback = int (*)(int type);

// The service callback table handed to ZorStartEx.
struct ZorServiceCallbackTable {
    uint32_t size;  // at least 16
    uint32_t reserved;
    ZorServiceCallback callback;
};

// Registration records of CZorDrvCtrl::Register (little-endian on every
// platform this builds for; the layout is the one callers fill).
struct ZorRegisterIn {
    uint32_t size;  // at least 24
    uint32_t reserved;
    void* context;
    ZorReceiveCallback receive;  // must not be null
};
static_assert(sizeof(ZorRegisterIn) == 24);

struct ZorRegisterOut {
    uint32_t size;  // at least 32
    uint32_t reserved;
    uint64_t driverContext;
    ZorPutPacketFunction putPacket;
    unsigned char mac[6];
    uint16_t reserved2;
};
static_assert(sizeof(ZorRegisterOut) == 32);

class CZorDrvCtrl {
public:
    CZorDrvCtrl();
    virtual ~CZorDrvCtrl();
    CZorDrvCtrl(const CZorDrvCtrl&) = delete;
    CZorDrvCtrl& operator=(const CZorDrvCtrl&) = delete;

    virtual int Init();
    virtual int Start();
    virtual int Stop();
    virtual void Uninit();

    // Acts on the process-wide object. 0, or 1 for a bad record.
    static int Register(const ZorRegisterIn* in, ZorRegisterOut* out);
    // Takes back the registration made for context (nothing when another
    // context holds it).
    static void Unregister(void* context);
    // 1 without an object, -1 while no device is open (always here), else 0.
    static int PutPacket(const unsigned char* frame, uint32_t length, void* context);

    uint32_t GetState() const { return m_state; }
    uint32_t IsStopped() const { return m_stopped; }
    int GetDeviceFd() const { return m_fd; }
    const unsigned char* GetMac() const { return m_mac; }
    const unsigned char* GetFrameBuffer() const { return m_frame.get(); }
    ZorReceiveCallback GetReceiveCallback() const { return m_receive; }
    uint64_t GetReserved(int i) const { return i == 0 ? m_reserved1 : m_reserved2; }
    void* GetCallbackContext() const { return m_context; }

private:
    std::mutex m_lock;
    uint32_t m_state = ZOR_STATE_CREATED;
    ZorReceiveCallback m_receive = nullptr;
    void* m_context = nullptr;
    unsigned char m_mac[6] = {0x02, 0x5A, 0x51, 0x01, 0x01, 0x01};
    uint32_t m_stopped = 0;
    int m_fd = -1;
    std::unique_ptr<kovplatform::Event> m_event;
    uint64_t m_reserved1 = 0;
    uint64_t m_reserved2 = 0;
    std::unique_ptr<unsigned char[]> m_frame;
};

// The process-wide driver-control object and its stop event (manual reset).
extern CZorDrvCtrl* g_zorDrvCtrl;
extern kovplatform::Event* g_zorStopEvent;

// 0, 2 when the stop event cannot be created, 3 when the object cannot be
// allocated, 4 when its Init fails. Leaves nothing half-built behind.
int ZorInit();
// 0 when the object exists (now started), else 1.
int ZorStart();
// ZorStart, then checks the table (which is not kept).
int ZorStartEx(const ZorServiceCallbackTable* table);
// Deletes the object and closes the stop event, clearing both globals.
void ZorRelease();
