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
inline constexpr uint8_t kTunGsoEcn = 0x80;

// Completes the partial checksum of a packet (NEEDS_CSUM); an empty text
// when done, else why the packet is refused.
std::string complete_tun_checksum(std::span<uint8_t> packet, uint16_t checksum_start, uint16_t checksum_offset);

// Cuts one TCP super-packet into its segments, one at a time.
class TcpSegmenter {
public:
    // Takes the super-packet (it stays the caller's and must outlive the
    // segments); an empty text when it can be cut, else why not (nothing is
    // pending then).
    std::string load(const TunPacketHeader& header, std::span<const uint8_t> packet);
    bool pending() const { return offset_ < packet_.size(); }
    // The largest segment the loaded packet gives.
    size_t largest_segment() const { return headers_ + segment_size_; }
    // Writes the next segment into out and returns its length; 0 when none
    // is pending or out is shorter than largest_segment() (the segment
    // stays pending then).
    size_t next(std::span<uint8_t> out);

private:
    std::span<const uint8_t> packet_;
    size_t headers_ = 0;       // IP and TCP header bytes
    size_t transport_ = 0;     // where the TCP header starts
    size_t segment_size_ = 0;  // payload bytes per segment
    size_t offset_ = 0;        // first payload byte of the next segment
    uint16_t index_ = 0;       // segments given so far
    bool ipv4_ = true;
};

// Consecutive TCP segments of one flow, on their way into the device.
class TcpRun {
public:
    // The packet opens the run (and ends the one before); false when it
    // cannot be part of any run: it then goes to the device as it is.
    bool open(std::span<const uint8_t> packet);
    // The packet joins the run when it continues it; false otherwise.
    bool join(std::span<const uint8_t> packet);
    size_t packets() const { return packets_; }
    // A run ends at this many packets (each is one piece of the write).
    static constexpr size_t kMaxPackets = 64;
    // The payload of a packet of the run (of the packet as given to open or
    // join).
    std::span<const uint8_t> payload(std::span<const uint8_t> packet) const {
        return packet.subspan(first_.headers);
    }
    // The device header and the IP and TCP headers of the whole run;
    // headers holds at least kMaxHeaders bytes. Returns the header length.
    static constexpr size_t kMaxHeaders = 120;
    size_t headers(TunPacketHeader& device, std::span<uint8_t> headers) const;

private:
    struct Segment {
        bool ipv4 = false;
        size_t transport = 0;  // IP header length
        size_t headers = 0;    // IP and TCP header length
        size_t payload = 0;
        uint32_t sequence = 0;
        uint8_t flags = 0;
    };
    static bool parse(std::span<const uint8_t> packet, Segment& segment);
    bool continues(std::span<const uint8_t> packet, const Segment& next) const;

    std::span<const uint8_t> first_packet_;
    Segment first_;
    Segment last_;
    size_t packets_ = 0;
    size_t payload_total_ = 0;
};

}  // namespace kovplatform
