#pragma once
// What a TUN device with offloads hands over, made into plain IP packets.
//
// With IFF_VNET_HDR each packet on the device carries a small header in
// front (struct virtio_net_hdr). With TUNSETOFFLOAD the kernel may then
// leave two jobs to the reader:
//  - a checksum left partial (VIRTIO_NET_HDR_F_NEEDS_CSUM): the transport
//    checksum field holds the pseudo-header's sum, and the reader completes
//    it over the bytes from csum_start to the end;
//  - a TCP super-packet (gso_type TCPV4 or TCPV6, up to 64 KiB): one IP and
//    TCP header before the payload of many segments, which the reader cuts
//    into packets of at most gso_size payload bytes each, each with its own
//    IP length (IPv4: identification counted up, header checksum), TCP
//    sequence number, flags (CWR on the first only, FIN and PSH on the last
//    only) and a complete checksum.
// So the tunnel reads one super-packet with one system call where it read
// one packet per segment before, and what it seals is what the kernel
// would have put on a wire.
//
// The other way, packets opened from the tunnel that continue one TCP flow
// (TcpRun) go to the device as one super-packet: the first packet's
// headers with the run's length, and each packet's payload after them.
// Only what the kernel would have merged itself joins a run: the same
// addresses, ports, IP fields, acknowledgement, window and TCP options,
// sequence numbers that follow on, segments of one size (the last may be
// shorter), plain ACK segments (PSH may end a run), and checksums that
// are right (the device trusts a run's checksum, so each segment's is
// checked before it joins).
//
// UDP goes the same ways where the device offers it (USO): a UDP
// super-packet (gso_type UDP_L4) is one IP and UDP header before the
// payloads of many datagrams of gso_size bytes each (the last may be
// shorter), cut into datagrams with their own IP length (IPv4:
// identification counted up, header checksum), UDP length and complete
// checksum (UdpSegmenter); datagrams opened from the tunnel that continue
// one flow (UdpRun: the same addresses, ports and IP fields, payloads of
// one size, the last may be shorter, checksums right or, over IPv4, none)
// go to the device as one super-packet.
//
// The header is taken in the host's byte order (the device's default for a
// virtio header on this machine). Everything is checked against the bytes
// read: a header that points outside the packet, a segment size of 0, a
// transport that is not where the header says, or a packet of an IP
// version the header does not name is refused with its reason.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kovplatform {

// The device's header in front of each packet (the layout of
// struct virtio_net_hdr).
struct TunPacketHeader {
    uint8_t flags = 0;
    uint8_t gso_type = 0;
    uint16_t header_length = 0;
    uint16_t segment_size = 0;
    uint16_t checksum_start = 0;
    uint16_t checksum_offset = 0;
};
static_assert(sizeof(TunPacketHeader) == 10);

inline constexpr uint8_t kTunNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kTunGsoNone = 0;
inline constexpr uint8_t kTunGsoTcpV4 = 1;
inline constexpr uint8_t kTunGsoTcpV6 = 4;
inline constexpr uint8_t kTunGsoUdpL4 = 5;
inline constexpr uint8_t kTunGsoEcn = 0x80;

// Completes the partial checksum of a packet (NEEDS_CSUM); an empty text
// when done, else why the packet is refused.
std::string complete_tun_checksum(std::span<uint8_t> packet, uint16_t checksum_start, uint16_t checksum_offset);

// What the cuts of TCP and UDP super-packets share: the packet, where its
// headers end, the payload bytes per piece and how far the cut has come.
class SuperPacketCut {
public:
    bool pending() const { return offset_ < packet_.size(); }
    // The largest piece the loaded packet gives.
    size_t largest_segment() const { return headers_ + segment_size_; }

protected:
    void reset();
    // Takes the packet, whose headers end at headers_ (set before); an
    // empty text, else why not.
    std::string take(std::span<const uint8_t> packet, uint16_t segment_size);
    // Copies the headers and the next piece's payload into out, with the
    // piece's IP header set: its length (payload: its payload bytes), 0
    // when out is shorter.
    size_t copy_next(std::span<uint8_t> out, size_t& payload) const;
    void advance(size_t payload) {
        offset_ += payload;
        ++index_;
    }

    std::span<const uint8_t> packet_;
    size_t headers_ = 0;       // IP and transport header bytes
    size_t transport_ = 0;     // where the transport header starts
    size_t segment_size_ = 0;  // payload bytes per piece
    size_t offset_ = 0;        // first payload byte of the next piece
    uint16_t index_ = 0;       // pieces given so far
    bool ipv4_ = true;
};

// Cuts one TCP super-packet into its segments, one at a time.
class TcpSegmenter : public SuperPacketCut {
public:
    // Takes the super-packet (it stays the caller's and must outlive the
    // segments); an empty text when it can be cut, else why not (nothing is
    // pending then).
    std::string load(const TunPacketHeader& header, std::span<const uint8_t> packet);
    // Writes the next segment into out and returns its length; 0 when none
    // is pending or out is shorter than largest_segment() (the segment
    // stays pending then).
    size_t next(std::span<uint8_t> out);
};

// Cuts one UDP super-packet into its datagrams, one at a time (as
// TcpSegmenter).
class UdpSegmenter : public SuperPacketCut {
public:
    std::string load(const TunPacketHeader& header, std::span<const uint8_t> packet);
    size_t next(std::span<uint8_t> out);
};

// What runs of TCP and UDP share: the first packet, the last one joined,
// how many and how many payload bytes.
class FlowRun {
public:
    size_t packets() const { return packets_; }
    // A run ends at this many packets (each is one piece of the write).
    static constexpr size_t kMaxPackets = 64;
    // The payload of a packet of the run (of the packet as given to open or
    // join).
    std::span<const uint8_t> payload(std::span<const uint8_t> packet) const {
        return packet.subspan(first_.headers);
    }

protected:
    // One packet as parsed (sequence and flags: TCP only).
    struct Piece {
        bool ipv4 = false;
        size_t transport = 0;  // IP header length
        size_t headers = 0;    // IP and transport header length
        size_t payload = 0;
        uint32_t sequence = 0;
        uint8_t flags = 0;
    };
    // The run begins with the packet (parsed: first, or false).
    bool begin(std::span<const uint8_t> packet, const Piece* first);
    // True when a packet as parsed fits after the run: room left, a
    // payload no longer than the first's after payloads of the first's
    // size only, the same headers.
    bool fits(const Piece& next) const;
    void add(const Piece& next);
    // The first packet's headers in headers, the IP header's for the whole
    // run, and the device header of a run of the type whose checksum field
    // is at checksum_offset in the transport header: the header length, 0
    // when the run is empty or headers too short.
    size_t run_headers(TunPacketHeader& device, uint8_t gso_type, uint16_t checksum_offset,
                       std::span<uint8_t> headers) const;

    std::span<const uint8_t> first_packet_;
    Piece first_;
    Piece last_;
    size_t packets_ = 0;
    size_t payload_total_ = 0;
};

// Consecutive TCP segments of one flow, on their way into the device.
class TcpRun : public FlowRun {
public:
    // The packet opens the run (and ends the one before); false when it
    // cannot be part of any run: it then goes to the device as it is.
    bool open(std::span<const uint8_t> packet);
    // The packet joins the run when it continues it; false otherwise.
    bool join(std::span<const uint8_t> packet);
    // The device header and the IP and TCP headers of the whole run;
    // headers holds at least kMaxHeaders bytes. Returns the header length.
    static constexpr size_t kMaxHeaders = 120;
    size_t headers(TunPacketHeader& device, std::span<uint8_t> headers) const;

private:
    static bool parse(std::span<const uint8_t> packet, Piece& segment);
    bool continues(std::span<const uint8_t> packet, const Piece& next) const;
};

// Consecutive UDP datagrams of one flow, on their way into the device (as
// TcpRun).
class UdpRun : public FlowRun {
public:
    bool open(std::span<const uint8_t> packet);
    bool join(std::span<const uint8_t> packet);
    static constexpr size_t kMaxHeaders = 48;
    size_t headers(TunPacketHeader& device, std::span<uint8_t> headers) const;

private:
    static bool parse(std::span<const uint8_t> packet, Piece& datagram);
};

}  // namespace kovplatform
