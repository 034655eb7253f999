// The TLS tunnel's byte stream as the gateway may send it, cut into reads of
// any size: every frame the reader hands out is whole (magic, valid type,
// length field matching, payload within the limit) and inside its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tunnel/kov_ssl_tunnel_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    const size_t limit = data[0] % 2 ? 100 : 4096;
    const size_t step = static_cast<size_t>(data[1]) + 1;
    data += 2;
    size -= 2;
    KovSslFrameReader reader(limit);
    size_t at = 0;
    while (at < size) {
        const size_t n = size - at < step ? size - at : step;
        reader.Feed(data + at, n);
        at += n;
        const uint8_t* frame = nullptr;
        size_t length = 0;
        while (reader.Next(&frame, &length) == KovSslFrameReader::Status::Frame) {
            const uint32_t magic = static_cast<uint32_t>(frame[0]) << 24 | static_cast<uint32_t>(frame[1]) << 16 |
                                   static_cast<uint32_t>(frame[2]) << 8 | frame[3];
            const size_t payload = static_cast<size_t>(frame[6]) << 8 | frame[7];
            if (magic != KOV_SSL_FRAME_MAGIC || frame[8] >= KOV_SSL_FRAME_TYPE_LIMIT ||
                length != KOV_SSL_FRAME_HEADER + payload || payload > limit)
                std::abort();
            volatile uint8_t last = frame[length - 1];
            (void)last;
        }
    }
    return 0;
}
