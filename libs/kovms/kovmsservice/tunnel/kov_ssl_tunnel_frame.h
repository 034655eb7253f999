#pragma once
// The SSL tunnel's wire format: the request that opens the tunnel inside
// TLS, and the frames both sides exchange after its "START_TUNNEL" answer.
//
// A frame is a 16-byte header (big-endian: magic 0x1A2B3C4D, ethertype,
// payload length, type, flag, six zero bytes) and its payload. The TLS
// stream does not keep frame boundaries: KovSslFrameReader cuts the frames
// out of the stream by their length field, whatever the reads and TLS
// records look like.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kov_gateway_text.h"

constexpr uint32_t KOV_SSL_FRAME_MAGIC = 0x1A2B3C4D;
constexpr uint32_t KOV_SSL_FRAME_HEADER = 16;
constexpr char KOV_SSL_TUNNEL_START[] = "START_TUNNEL";

// Frame types; 9 and above are not valid.
enum : uint8_t {
    KOV_SSL_FRAME_KEEPALIVE = 0,
    KOV_SSL_FRAME_DATA = 1,
    KOV_SSL_FRAME_LOGOUT = 2,
    KOV_SSL_FRAME_INACTIVITY = 3,
    KOV_SSL_FRAME_LIFETIME = 5,
    KOV_SSL_FRAME_ADMIN_LOGOUT = 8,
    KOV_SSL_FRAME_TYPE_LIMIT = 9,
};

// Writes a header for a payload of payloadLength bytes into out (16 bytes).
void kov_ssl_frame_header(uint8_t* out, uint8_t type, uint16_t ethertype, uint16_t payloadLength);

// The tunnel request "GET <path>?user=<user>&authcookie=<cookie> HTTP/1.1"
// and an empty line. Carriage returns and line feeds of user and cookie are
// dropped, then each is URL-encoded on its own (a blank as "%20"), so a
// cookie holding '&', '=' or '+' arrives as it was issued. The request
// holds the cookie: it wipes itself when it goes. False (and an empty
// request) for an empty path or one that is not an absolute path.
bool kov_ssl_tunnel_request(const char* path, const char* user, const char* cookie, KovSecretText& request);

// The request a load-balanced gateway expects: the same with the
// configuration's tunnel-opaque value as the cookie, followed by
// "&install=yes&preferred-ip=<ip>&preferred-ipv6=<ipv6>" (the addresses the
// client would like to keep), every value encoded as above.
bool kov_ssl_tunnel_balanced_request(const char* path, const char* user, const char* opaque, const char* preferredIp,
                                     const char* preferredIpv6, KovSecretText& request);

// Cuts frames out of the TLS stream. Feed it the plain bytes as they come;
// Next hands out whole frames in order. A frame of an unknown type or with
// a payload longer than the limit is dropped with a log line, its bytes
// skipped by its length field, so the frames after it come out whole. A
// header without the magic means the stream is out of step for good: the
// reader is broken from then on and drops everything.
class KovSslFrameReader {
public:
    enum class Status { Frame, NeedMore, Broken };

    explicit KovSslFrameReader(size_t maxPayload) : maxPayload_(maxPayload) {}

    void Feed(const uint8_t* data, size_t length);
    // Frame: *frame and *length describe one whole frame (header and
    // payload), valid until the next Feed or Next. NeedMore: no whole frame
    // is buffered. Broken: see above.
    Status Next(const uint8_t** frame, size_t* length);
    bool Broken() const { return broken_; }
    // Forgets everything buffered: a new stream begins.
    void Reset();
    // Frames dropped so far (unknown type or too long).
    uint64_t Dropped() const { return dropped_; }
    // Bytes buffered of a frame not yet complete.
    size_t Buffered() const { return buffer_.size() - start_; }

private:
    void Compact();

    size_t maxPayload_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    size_t skip_ = 0;  // bytes still to pass over of a dropped frame
    bool broken_ = false;
    uint64_t dropped_ = 0;
};
