// The two queues of the frame path and their threads: frames from the
// adapter go through the tunnel in the order they came, packets from the
// tunnel reach the adapter in the order they came. Buffers are recycled
// through bounded free lists; each queue is bounded and drops beyond it.
#include <cstring>
#include <mutex>
#include <new>

#include "tunnel/CControlManager.h"
#include "tunnel/kov_tunnel_gateway.h"
#include "tunnel/kov_tunnel_host.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/kov_frame_path.h"
#include "kov_log.h"
#include "tunnel/kov_packet_bytes.h"
#include "kovplatform/event.h"

namespace {

// The queue-limit messages are written once until a frame is queued again.
std::atomic<bool> g_driverQueueFullLogged{false}, g_tunnelQueueFullLogged{false};
// Time of the last sent-packets log line, by vpn->Now(), so that the totals are not logged for
// each packet.
std::atomic<uint64_t> g_lastSentLog{0};

// *made tells a new buffer from a recycled one; SendDataToDriverQueue uses it to decide whether
// the MAC addresses must be written. It can be true with a null result, so callers test the
// pointer first. The buffer belongs to the caller.
CKovBufNode* take_buffer(CKovSafeList& freeList, bool* made) {
    *made = false;
    if (CKovNode* node = freeList.RemoveHead())
        return static_cast<CKovBufNode*>(node);
    try {
        *made = true;
        return new CKovBufNode();
    } catch (const std::exception& e) {
        KOV_ERROR("failed to allocate new CKovBufNode %s\n", e.what());
    } catch (const char* text) {
        KOV_ERROR("failed to allocate new CKovBufNode %s\n", text);
    }
    return nullptr;
}

void recycle(CKovSafeList& freeList, CKovBufNode* buffer) {
    // The count and the append happen under one lock, so two threads cannot both take the last
    // free place. Ownership ends here either way: the buffer is kept in the list or deleted.
    std::lock_guard lock(*freeList.GetLock());
    if (freeList.GetCount() <= KOV_FRAME_FREE_LIMIT)
        freeList.AddTail(buffer);
    else
        delete buffer;
}

// Frames still queued after a round: louder from 129 on.
void log_left(uint32_t left, const char* format) {
    if (left > 128)
        KOV_DEBUG(format, left);
    else if (left)
        KOV_DUMP(format, left);
}

bool stopping() {
    // Without a control manager nothing counts as stopping, and the queues are drained as usual.
    return g_controlManager && g_controlManager->m_bDisconnect.load();
}

// The last activity counts a packet unless it is DNS on a gateway that
// does not count DNS as activity.
bool counts_as_activity(CKovMSVpn* vpn, bool dns) {
    // While no gateway is known, DNS is not counted; other packets count in every case.
    return !dns || (vpn->m_gateway && !vpn->m_gateway->TunnelKovos101OrLater());
}

// Sends one frame from the adapter: 0, or -1 when the driver or the socket
// failed.
int send_frame(CKovMSVpn* vpn, CKovBufNode* node) {
    KovFramePath& frames = vpn->m_frames;
    // The reply is built behind 14 free bytes because SendDataToDriver writes the Ethernet header
    // in front of the payload it is given.
    uint8_t reply[KOV_ETHER_HEADER + 1500];
    uint32_t replyLength = 0, ipLength = 0;
    uint16_t etherType = 0;
    const uint8_t* ip = nullptr;
    bool ipv6 = false;
    int dns = 0;
    const int checked = CheckDriverData(vpn, &dns, node->m_pData, node->m_nDataLen, reply + KOV_ETHER_HEADER,
                                        sizeof reply - KOV_ETHER_HEADER, &replyLength, &etherType, &ip, &ipLength, &ipv6);
    // A bad or unwanted frame gives 0, not -1: ProcDriverData stops its round on -1, and one such
    // frame must not hold up those behind it. Only malformed frames are counted as errors.
    if (checked < 0) {
        if (checked == -2) {
            KOV_DUMP("the packet received from virtual interface is discarded\n");
        } else {
            frames.sendErrors++;
            KOV_DEBUG("the packet received from virtual interface is mal-formated!\n");
        }
        return 0;
    }
    if (checked == 1) {
        if (replyLength == 0) {
            KOV_DUMP("ignore packet\n");
            return 0;
        }
        return SendDataToDriver(vpn, reply + KOV_ETHER_HEADER, replyLength, etherType) < 0 ? -1 : 0;
    }
    // Gives the same position as ip, but writable. The packet lies behind the header room left by
    // RecvFromDriver plus the 14 Ethernet bytes, and EncapSendData is given the buffer's start and
    // capacity along with it.
    uint8_t* packet = node->m_pBuf + (ip - node->m_pBuf);
    uint8_t* out = nullptr;
    uint32_t outLength = 0;
    if (vpn->EncapSendData(packet, ipLength, &out, &outLength, node->m_pBuf, node->m_nCapacity, ipv6) < 0) {
        KOV_ERROR("EncapSendData() failed\n");
        frames.sendErrors++;
        return 0;
    }
    // -1 ends the round as a socket failure, while -2 gives up only this frame. Neither reaches
    // the counters below.
    const int sent = vpn->Send(out, outLength);
    if (sent == -1) {
        KOV_ERROR("Send(%u) to socket failed\n", outLength);
        return -1;
    }
    if (sent == -2) {
        KOV_ERROR("Send to socket returned -2\n");
        return 0;
    }
    const uint64_t packets = ++vpn->m_txPackets;
    // The bytes counted are those of the adapter's frame, Ethernet header included, not the
    // encapsulated length.
    const uint64_t bytes = vpn->m_txBytes += node->m_nDataLen;
    const uint64_t now = vpn->Now();
    if (counts_as_activity(vpn, dns != 0)) {
        // The mutex may be absent; the lock object then stays empty and the time is written
        // without it.
        std::unique_lock<std::recursive_mutex> lock;
        if (vpn->m_mutexSend)
            lock = std::unique_lock(*vpn->m_mutexSend);
        vpn->m_lastActivitySend = now;
    }
    uint64_t last = g_lastSentLog.load();
    // When several threads get here together, the exchange succeeds for one of them, so one line
    // is written per interval.
    if (now - last >= 60000 && g_lastSentLog.compare_exchange_strong(last, now))
        KOV_DUMP("Sent packet: packets count %llu, bytes count %llu\n", static_cast<unsigned long long>(packets),
                 static_cast<unsigned long long>(bytes));
    KOV_TRACE("Sent packet: ip length %u, encrypted length %u, remaining packets %u\n", ipLength, outLength,
              frames.m_pak_from_driver->GetCountLocked());
    return 0;
}

}  // namespace

// Copies the frame into a buffer of its own and queues it for ProcDriverData, so the driver's
// memory is not used after the return.
int RecvFromDriver(CKovMSVpn* vpn, const uint8_t* frame, uint32_t length) {
    KovFramePath& frames = vpn->m_frames;
    const uint32_t header = vpn->GetHeaderLength();
    KOV_TRACE("receive packet from driver 0x%p %u, encapLen=%d\n", static_cast<const void*>(frame), length,
              static_cast<int>(header));
    // The sum is taken in 64 bits, so a huge length cannot wrap round and pass the test.
    if (!frame || !frames.m_pak_from_driver || static_cast<uint64_t>(header) + length > CKovBufNode::kCapacity) {
        KOV_ERROR("packet too big: %u\n", length);
        vpn->m_tooBig++;
        return -1;
    }
    if (frames.m_pak_from_driver->GetCountLocked() >= KOV_FRAME_QUEUE_LIMIT) {
        vpn->m_sendDrops++;
        // exchange returns the old value, so the message appears once and comes back only after a
        // frame has been queued in between.
        if (!g_driverQueueFullLogged.exchange(true))
            KOV_DEBUG("enqueue failed: queue length limit reached: %u.\n", KOV_FRAME_QUEUE_LIMIT);
        return -1;
    }
    bool made;
    CKovBufNode* buffer = take_buffer(*frames.m_free_buf, &made);
    if (!buffer) {
        vpn->m_sendDrops++;
        return -1;
    }
    // The room in front of the frame is kept for the tunnel header, so that send_frame can have
    // the packet encapsulated within this buffer.
    std::memcpy(buffer->m_pBuf + header, frame, length);
    buffer->m_pData = buffer->m_pBuf + header;
    buffer->m_nDataLen = length;
    frames.m_pak_from_driver->AddTailLocked(buffer);
    g_driverQueueFullLogged = false;
    KOV_TRACE("kov_event_set(m_eDataFromDriver)\n");
    // The event is set after the append, so a thread woken by it finds the frame in the queue.
    if (vpn->m_eDataFromDriver)
        vpn->m_eDataFromDriver->set();
    return 0;
}

int ProcDriverData(CKovMSVpn* vpn) {
    KovFramePath& frames = vpn->m_frames;
    KOV_TRACE("Triggered Data from Driver event: # of packets: %u\n", frames.m_pak_from_driver->GetCountLocked());
    // RemoveHead hands the buffer over to this loop, which must recycle or delete it on each way
    // out. On a stop or a failure the current buffer is deleted and the rest stay queued.
    while (CKovNode* node = frames.m_pak_from_driver->RemoveHead()) {
        CKovBufNode* buffer = static_cast<CKovBufNode*>(node);
        if (stopping()) {
            delete buffer;
            break;
        }
        if (send_frame(vpn, buffer) < 0) {
            delete buffer;
            return -1;
        }
        recycle(*frames.m_free_buf, buffer);
    }
    log_left(frames.m_pak_from_driver->GetCountLocked(), "%u packets queued for processing.\n");
    return 0;
}

// The 14 bytes in front of payload are overwritten and must belong to the caller's buffer. The
// frame is addressed to the adapter's MAC and comes from the gateway MAC, the one that ARP and
// neighbour answers announce.
int SendDataToDriver(CKovMSVpn* vpn, uint8_t* payload, uint32_t length, uint16_t etherType) {
    KovFramePath& frames = vpn->m_frames;
    uint8_t* frame = payload - KOV_ETHER_HEADER;
    std::memcpy(frame, frames.registration.mac, 6);
    frames.GatewayMac(frame + 6);
    kov_put16(frame + 12, etherType);
    // Stays -1 when no driver is registered, so an absent driver is reported like a refusal. The
    // test and the call share one lock.
    int result = -1;
    {
        std::unique_lock<std::recursive_mutex> lock;
        if (vpn->m_mutex)
            lock = std::unique_lock(*vpn->m_mutex);
        if (frames.registration.putPacket)
            result = frames.registration.putPacket(frame, length + KOV_ETHER_HEADER,
                                                   reinterpret_cast<void*>(frames.registration.context));
    }
    if (result < 0) {
        KOV_ERROR("driver failed to process data %u\n", length + KOV_ETHER_HEADER);
        return -1;
    }
    return 0;
}

int SendDataToDriverQueue(CKovMSVpn* vpn, const uint8_t* packet, uint32_t length, uint16_t etherType) {
    KovFramePath& frames = vpn->m_frames;
    if (frames.m_pak_from_tunnel->GetCountLocked() >= KOV_FRAME_QUEUE_LIMIT ||
        length > CKovBufNode::kCapacity - KOV_ETHER_HEADER) {
        vpn->m_recvDrops++;
        // The limit message is for a full queue only; a packet that is too long is counted as
        // dropped without a log line.
        if (length <= CKovBufNode::kCapacity - KOV_ETHER_HEADER && !g_tunnelQueueFullLogged.exchange(true))
            KOV_DEBUG("tunnel enqueue failed: queue length limit reached: %u.\n", KOV_FRAME_QUEUE_LIMIT);
        return 0;
    }
    bool made;
    CKovBufNode* buffer = take_buffer(*frames.m_free_buf_tunnel, &made);
    if (!buffer) {
        vpn->m_recvDrops++;
        return -1;
    }
    // The first 12 bytes are the same for each frame in this direction, and buffers return to
    // m_free_buf_tunnel with them intact. Buffers from m_free_buf must not be mixed in, because
    // RecvFromDriver and the encapsulation use that space differently.
    if (made) {
        std::memcpy(buffer->m_pBuf, frames.registration.mac, 6);
        frames.GatewayMac(buffer->m_pBuf + 6);
    }
    kov_put16(buffer->m_pBuf + 12, etherType);
    std::memcpy(buffer->m_pBuf + KOV_ETHER_HEADER, packet, length);
    buffer->m_pData = buffer->m_pBuf;
    buffer->m_nDataLen = length + KOV_ETHER_HEADER;
    frames.m_pak_from_tunnel->AddTailLocked(buffer);
    g_tunnelQueueFullLogged = false;
    KOV_TRACE("kov_event_set(m_eDataFromTunnel)\n");
    if (vpn->m_eDataFromTunnel)
        vpn->m_eDataFromTunnel->set();
    return 0;
}

// Unlike ProcDriverData, this goes on after a refusal: the refused packet is lost, its buffer is
// recycled, the packets behind it are still delivered, and -1 is returned at the end.
int ProcTunnelData(CKovMSVpn* vpn) {
    KovFramePath& frames = vpn->m_frames;
    KOV_TRACE("Triggered Data from tunnel event: # of packets: %u\n", frames.m_pak_from_tunnel->GetCountLocked());
    bool failed = false;
    while (CKovNode* node = frames.m_pak_from_tunnel->RemoveHead()) {
        CKovBufNode* buffer = static_cast<CKovBufNode*>(node);
        // The buffer already taken is deleted and the rest stay queued; stopping alone does not
        // make the result -1.
        if (stopping()) {
            delete buffer;
            break;
        }
        int result = -1;
        {
            std::unique_lock<std::recursive_mutex> lock;
            if (vpn->m_mutex)
                lock = std::unique_lock(*vpn->m_mutex);
            if (frames.registration.putPacket)
                result = frames.registration.putPacket(buffer->m_pData, buffer->m_nDataLen,
                                                       reinterpret_cast<void*>(frames.registration.context));
        }
        if (result < 0) {
            KOV_ERROR("driver failed to process data %u\n", buffer->m_nDataLen);
            failed = true;
        }
        recycle(*frames.m_free_buf_tunnel, buffer);
    }
    log_left(frames.m_pak_from_tunnel->GetCountLocked(), "%u tunnel packets queued for processing.\n");
    return failed ? -1 : 0;
}
