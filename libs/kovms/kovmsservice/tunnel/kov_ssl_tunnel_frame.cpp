/*
 * Builds the HTTP request that opens the tunnel, writes frame headers, and cuts incoming bytes
 * back into frames. Both request functions share one helper that checks the path and reserves the
 * full length before any secret is appended. On the receiving side, Feed appends to a buffer and
 * Next advances start_ through it, so consumed bytes stay until Compact removes them. A dropped
 * frame that has not fully arrived leaves its remainder in skip_, which Feed works off before
 * storing anything.
 */
#include "tunnel/kov_ssl_tunnel_frame.h"

#include <cstring>
#include <string>

#include "kov_log.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/byte_order.h"

namespace {

using kovplatform::read16;
using kovplatform::read32;

// Appends the text without carriage returns and line feeds, URL-encoded,
// with a blank as "%20" (a '+' of the text itself is "%2b" by then). The
// intermediate copies are wiped.
void append_query_value(const char* text, std::string& out) {
    KovSecretText kept;
    for (const char* p = text ? text : ""; *p; ++p)
        if (*p != '\r' && *p != '\n')
            kept.text += *p;
    KovSecretText encoded(kov_url_encoded(kept.text.c_str()));
    for (char c : encoded.text) {
        if (c == '+')
            out += "%20";
        else
            out += c;
    }
}

// "GET <path>?user=<user>&authcookie=<cookie>" into request, with room
// reserved for more bytes of query after it; false for an unusable path.
bool start_request(const char* path, const char* user, const char* cookie, size_t more, KovSecretText& request) {
    request.Wipe();
    // The path goes into the request unencoded: a blank or line break would end the request
    // target, and a '?' would open the query early. An empty path fails the test for '/'.
    if (!path || path[0] != '/' || std::strpbrk(path, " \r\n?")) {
        KOV_ERROR("SSL tunnel path '%s' is not a usable path\n", kovplatform::printable_text(path ? path : "").c_str());
        return false;
    }
    std::string& r = request.text;
    // Room for the longest encoding up front: the request is never moved,
    // so no partial copy of the cookie is left behind in freed memory.
    r.reserve(std::strlen(path) + 3 * (std::strlen(user ? user : "") + std::strlen(cookie ? cookie : "")) + more +
              48);
    // The fixed pieces here and the closing " HTTP/1.1" with its line ends take 35 bytes, within
    // the 48 reserved. Longer literals need a larger reserve.
    r += "GET ";
    r += path;
    r += "?user=";
    append_query_value(user, r);
    r += "&authcookie=";
    append_query_value(cookie, r);
    return true;
}

}  // namespace

// A payload of 1400 bytes (0x0578) puts 0x05 in out[6] and 0x78 in out[7]. The bytes after the
// type stay zero from the memset.
void kov_ssl_frame_header(uint8_t* out, uint8_t type, uint16_t ethertype, uint16_t payloadLength) {
    std::memset(out, 0, KOV_SSL_FRAME_HEADER);
    out[0] = static_cast<uint8_t>(KOV_SSL_FRAME_MAGIC >> 24);
    out[1] = static_cast<uint8_t>(KOV_SSL_FRAME_MAGIC >> 16);
    out[2] = static_cast<uint8_t>(KOV_SSL_FRAME_MAGIC >> 8);
    out[3] = static_cast<uint8_t>(KOV_SSL_FRAME_MAGIC);
    out[4] = static_cast<uint8_t>(ethertype >> 8);
    out[5] = static_cast<uint8_t>(ethertype);
    out[6] = static_cast<uint8_t>(payloadLength >> 8);
    out[7] = static_cast<uint8_t>(payloadLength);
    out[8] = type;
}

bool kov_ssl_tunnel_request(const char* path, const char* user, const char* cookie, KovSecretText& request) {
    if (!start_request(path, user, cookie, 0, request))
        return false;
    request.text += " HTTP/1.1\r\n\r\n";
    return true;
}

bool kov_ssl_tunnel_balanced_request(const char* path, const char* user, const char* opaque, const char* preferredIp,
                                     const char* preferredIpv6, KovSecretText& request) {
    // Percent-encoding turns one byte into at most three, hence the factor. The two literals
    // appended below take 42 bytes of the extra 48.
    const size_t more =
        3 * (std::strlen(preferredIp ? preferredIp : "") + std::strlen(preferredIpv6 ? preferredIpv6 : "")) + 48;
    if (!start_request(path, user, opaque, more, request))
        return false;
    std::string& r = request.text;
    r += "&install=yes&preferred-ip=";
    append_query_value(preferredIp, r);
    r += "&preferred-ipv6=";
    append_query_value(preferredIpv6, r);
    r += " HTTP/1.1\r\n\r\n";
    return true;
}

// The bytes are wiped before clear(), which only sets the size to zero. Clearing skip_ keeps the
// new stream's first bytes from being swallowed as the rest of an old frame. The dropped_ count
// carries on across streams.
void KovSslFrameReader::Reset() {
    if (!buffer_.empty())
        kov_wipe_bytes(buffer_.data(), buffer_.size());
    buffer_.clear();
    start_ = 0;
    skip_ = 0;
    broken_ = false;
}

// Moving the remainder only when over 64 KiB is consumed, and that is more than half the buffer,
// keeps the copying small compared with the data read. This moves or discards bytes that an
// earlier Next pointed at.
void KovSslFrameReader::Compact() {
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
}

void KovSslFrameReader::Feed(const uint8_t* data, size_t length) {
    if (broken_ || !data)
        return;
    // With 5016 bytes in a dropped frame and 1000 of them here, Next leaves skip_ at 4016. A
    // following read of 4096 bytes then loses its first 4016, and the last 80 begin the next
    // frame.
    if (skip_ > 0) {
        const size_t passed = length < skip_ ? length : skip_;
        skip_ -= passed;
        data += passed;
        length -= passed;
    }
    if (length > 0) {
        Compact();
        buffer_.insert(buffer_.end(), data, data + length);
    }
}

// Loops only to get past dropped frames; every other outcome returns.
KovSslFrameReader::Status KovSslFrameReader::Next(const uint8_t** frame, size_t* length) {
    for (;;) {
        if (broken_)
            return Status::Broken;
        const size_t available = buffer_.size() - start_;
        // The magic is judged only once all 16 header bytes are here, so a short read is not
        // mistaken for a broken stream.
        if (available < KOV_SSL_FRAME_HEADER || skip_ > 0) {
            Compact();
            return Status::NeedMore;
        }
        const uint8_t* header = buffer_.data() + start_;
        const uint32_t magic = read32(header);
        const uint16_t payload = read16(header + 6);
        const uint8_t type = header[8];
        if (magic != KOV_SSL_FRAME_MAGIC) {
            KOV_ERROR("invalid tunnel packet len %u magic 0x%x type %u\n", static_cast<unsigned>(available),
                      static_cast<unsigned>(magic), static_cast<unsigned>(type));
            KOV_ERROR("SSL tunnel stream is out of step; nothing more is read from it\n");
            broken_ = true;
            buffer_.clear();
            start_ = 0;
            return Status::Broken;
        }
        const size_t whole = KOV_SSL_FRAME_HEADER + payload;
        // Tested before waiting for the payload, so an overlong frame is not collected first. A
        // payload of exactly maxPayload_ bytes passes, and so does an empty one.
        if (type >= KOV_SSL_FRAME_TYPE_LIMIT || payload > maxPayload_) {
            KOV_ERROR("Dropped an SSL tunnel frame of type %u with a %u-byte payload (%s)\n",
                      static_cast<unsigned>(type), static_cast<unsigned>(payload),
                      type >= KOV_SSL_FRAME_TYPE_LIMIT ? "unknown type" : "longer than a packet");
            ++dropped_;
            // Its bytes are passed over, also those not here yet.
            const size_t here = available < whole ? available : whole;
            start_ += here;
            skip_ = whole - here;
            continue;
        }
        // start_ stays on the header, so the next call reads the same header again once more bytes
        // have come.
        if (available < whole) {
            Compact();
            return Status::NeedMore;
        }
        *frame = header;
        *length = whole;
        start_ += whole;
        return Status::Frame;
    }
}
