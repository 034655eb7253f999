#pragma once
// The lines that wait for the log writer: records of variable length packed
// one after the other in one fixed buffer, so a short line costs only its own
// bytes. A record is a small header (the text's length, where the line's time
// stamp goes, the time it was logged) and the line's text; the reader writes
// the stamp when it turns the record back into the line. Not synchronised:
// the log guards it with its ring lock.
#include <cstddef>
#include <cstdint>
#include <cstring>

// A line in the making or in the ring. The text is the whole line except its
// time stamp: stamp_at bytes into it, kov_log_stamp_length bytes are left for
// the reader to fill (kov_log_no_stamp: a line without one).
struct kov_log_line {
    const char* text;
    uint32_t length;
    uint32_t stamp_at;
    int64_t time_ns;  // CLOCK_REALTIME when the line was logged
};

inline constexpr uint32_t kov_log_no_stamp = UINT32_MAX;
inline constexpr size_t kov_log_stamp_length = 21;  // "%02d/%02d/%02d %02d:%02d:%02d:%03d"

namespace kov_log_ring_layout {
struct Header {
    uint32_t length;
    uint32_t stamp_at;
    int64_t time_ns;
};
static_assert(sizeof(Header) == 16);
// Records start at multiples of the header's size, so a wrap mark always
// fits before the end of the buffer.
constexpr size_t record_size(size_t length) {
    return sizeof(Header) + (length + sizeof(Header) - 1) / sizeof(Header) * sizeof(Header);
}
}  // namespace kov_log_ring_layout

class KovLogRing {
public:
    // As many lines as may wait, each of up to kMaxLineLength bytes: the
    // buffer holds kMaxLines of the longest lines whatever the wrap-around.
    static constexpr uint32_t kMaxLines = 2047;
    static constexpr size_t kMaxLineLength = 2047;

    constexpr KovLogRing() = default;
    KovLogRing(const KovLogRing&) = delete;
    KovLogRing& operator=(const KovLogRing&) = delete;

    // Copies the line in; false when the ring is full (or the line longer
    // than kMaxLineLength, or its stamp outside it). Nothing is stored then.
    bool push(const kov_log_line& line) {
        if (line.length > kMaxLineLength ||
            (line.stamp_at != kov_log_no_stamp && line.stamp_at + kov_log_stamp_length > line.length))
            return false;
        if (count_ == kMaxLines)
            return false;
        if (count_ == 0)
            head_ = tail_ = 0;  // an empty ring starts over at the front, which stays in the cache
        const size_t size = record_size(line.length);
        if (head_ >= tail_ && !(head_ == tail_ && count_ != 0)) {
            // Free: [head, end) and [0, tail).
            if (kBufferSize - head_ < size) {
                if (tail_ < size)
                    return false;
                // The rest of the buffer stays unused; the reader skips it.
                // (Records start at multiples of the header's size, so the
                // mark always fits; the test says so to the compiler.)
                Header wrap{kWrap, 0, 0};
                if (head_ <= kBufferSize - sizeof wrap)
                    memcpy(bytes_ + head_, &wrap, sizeof wrap);
                head_ = 0;
            }
        } else if (tail_ - head_ < size) {
            return false;  // free: [head, tail)
        }
        Header header{line.length, line.stamp_at, line.time_ns};
        memcpy(bytes_ + head_, &header, sizeof header);
        memcpy(bytes_ + head_ + sizeof header, line.text, line.length);
        head_ += size;
        if (head_ == kBufferSize)
            head_ = 0;
        ++count_;
        return true;
    }

    // Hands the oldest line to visit (valid during the call only) and
    // removes it; false when the ring is empty.
    template <typename Visit>
    bool pop(Visit&& visit) {
        if (count_ == 0)
            return false;
        Header header;
        memcpy(&header, bytes_ + tail_, sizeof header);
        if (header.length == kWrap) {
            tail_ = 0;
            memcpy(&header, bytes_, sizeof header);
        }
        visit(kov_log_line{reinterpret_cast<const char*>(bytes_ + tail_ + sizeof header), header.length,
                           header.stamp_at, header.time_ns});
        tail_ += record_size(header.length);
        if (tail_ == kBufferSize)
            tail_ = 0;
        --count_;
        return true;
    }

    uint32_t size() const { return count_; }

    void clear() {
        head_ = tail_ = 0;
        count_ = 0;
    }

private:
    using Header = kov_log_ring_layout::Header;
    static constexpr uint32_t kWrap = UINT32_MAX;  // length of the mark at a wrap-around

    static constexpr size_t record_size(size_t length) { return kov_log_ring_layout::record_size(length); }
    // The longest lines fill all but less than one record; one record more
    // leaves room for the part a wrap-around leaves unused.
    static constexpr size_t kBufferSize = (kMaxLines + 2) * kov_log_ring_layout::record_size(kMaxLineLength);
    static_assert(kBufferSize % sizeof(Header) == 0);

    alignas(64) unsigned char bytes_[kBufferSize] = {};
    alignas(64) size_t head_ = 0;  // where the next record goes
    size_t tail_ = 0;              // the oldest record, or a wrap mark before it
    uint32_t count_ = 0;
};
