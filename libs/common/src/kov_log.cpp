// The process-wide diagnostic log. Any thread formats its line on its own
// stack (kov_log_format_append), then copies it into a fixed ring of slots
// under one recursive lock; while a writer thread runs, it moves the pending
// lines to the file in batches. While no writer runs, each line goes to the
// file at once.
#include "kov_log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "kov_log_format.h"
#include "kov_log_rotation.h"
#include "kovplatform/private_files.h"

std::atomic<uint32_t> kov_debug_level{4};
std::atomic<uint32_t> kov_log_writer_run{1};

namespace {

constexpr uint32_t kSlotCount = 2048;
constexpr size_t kSlotSize = 2048;  // one NUL-terminated line: 2047 bytes of text
constexpr auto kWriterTick = std::chrono::milliseconds(1000);
constexpr auto kBatchGather = std::chrono::milliseconds(2);

// The writer's auto-reset wake-up event.
class WakeEvent {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            signalled_ = true;
        }
        cv_.notify_one();
    }

    // True when the event was set; consumes it either way.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        bool signalled = cv_.wait_for(lock, timeout, [this] { return signalled_; });
        signalled_ = false;
        return signalled;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool signalled_ = false;
};

struct LogRing {
    char slots[kSlotCount][kSlotSize];
    uint32_t write_index;
    uint32_t read_index;
    uint32_t lost;        // lines dropped while the ring was full
    bool writer_running;  // lines wait for the writer instead of going to the file at once
    WakeEvent* wake;      // the running writer's event, null while none runs
};

// Static storage, zero-initialised: every slot starts empty. Guarded by g_lock.
LogRing g_ring;

// Guards the ring, the indices, the lost count and every file write.
constinit std::recursive_mutex g_lock;

// Lets one drain run at a time (its batch buffer is shared). Always taken
// before g_lock, never while g_lock is held.
constinit std::mutex g_drain_lock;
char g_batch[64 * 1024];  // guarded by g_drain_lock

// The observer and its context change only under the exclusive lock; a call
// to the observer holds it shared, so removing an observer waits for calls
// in flight and the context is never used after its owner is gone.
std::atomic<kov_log_observer> g_observer{nullptr};
void* g_observer_context = nullptr;
std::shared_mutex g_observer_lock;

size_t clamp_written(int written, size_t size) {
    return written < 0 ? 0 : std::min(static_cast<size_t>(written), size - 1);
}

const char* level_name(unsigned level) {
    static const char* const names[] = {"", "", "Error", "Warn ", "Info ", "Debug", "Dump "};
    return level < std::size(names) ? names[level] : "";
}

// "(T%u) " with the calling thread's id, made once per thread.
std::string_view thread_tag() {
    static thread_local char text[24];
    static thread_local size_t length =
        clamp_written(snprintf(text, sizeof text, "(T%u) ", static_cast<unsigned>(gettid())), sizeof text);
    return {text, length};
}

// "%02d/%02d/%02d %02d:%02d:%02d:%03d" of the local time: month, day, year
// minus 2000, hour, minute, second, millisecond. Returns the text's length.
size_t format_time(char (&out)[32]) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The part up to the seconds changes once a second; keep it per thread.
    // Every field has two digits, so it is always 18 characters long.
    static thread_local time_t cached_second = -1;
    static thread_local char cached[24];
    if (now.tv_sec != cached_second) {
        tm local{};
        localtime_r(&now.tv_sec, &local);
        auto two = [](int value) { return static_cast<unsigned>(value) % 100u; };
        snprintf(cached, sizeof cached, "%02u/%02u/%02u %02u:%02u:%02u:", two(local.tm_mon + 1), two(local.tm_mday),
                 two(local.tm_year - 100), two(local.tm_hour), two(local.tm_min), two(local.tm_sec));
        cached_second = now.tv_sec;
    }
    constexpr size_t kSecondsLength = 18;
    unsigned millis = static_cast<unsigned>(now.tv_nsec / 1000000) % 1000u;
    memcpy(out, cached, kSecondsLength);
    out[kSecondsLength] = static_cast<char>('0' + millis / 100);
    out[kSecondsLength + 1] = static_cast<char>('0' + millis / 10 % 10);
    out[kSecondsLength + 2] = static_cast<char>('0' + millis % 10);
    out[kSecondsLength + 3] = '\0';
    return kSecondsLength + 3;
}

// "%s(%4d): " = level name and the caller's line. Returns the text's length.
size_t format_prefix(char (&out)[64], unsigned level, unsigned line) {
    if (line >= 10000)
        return clamp_written(snprintf(out, sizeof out, "%s(%4d): ", level_name(level), static_cast<int>(line)),
                             sizeof out);
    const char* name = level_name(level);
    size_t used = strlen(name);  // at most five characters
    memcpy(out, name, used);
    char digits[4] = {' ', ' ', ' ', ' '};
    int pos = 3;
    do {
        digits[pos--] = static_cast<char>('0' + line % 10);
        line /= 10;
    } while (line != 0);
    out[used++] = '(';
    memcpy(out + used, digits, 4);
    used += 4;
    memcpy(out + used, "): ", 4);
    return used + 3;
}

// Appends the message to buffer[used..] and keeps the whole text within size.
// The length of the text.
size_t append_message(char* buffer, size_t size, size_t used, const char* format, va_list args) {
    return kov_log_format_append(buffer, size, std::min(used, size - 1), format, args);
}

constexpr size_t kStampLength = 21;  // "%02d/%02d/%02d %02d:%02d:%02d:%03d"

// A buffered line in the making: "(T%u) %s %s" = thread, time stamp, prefix,
// then the message; a raw line (no prefix) is the message alone. The message
// is formatted before the log lock is taken; only the time stamp is written
// under it, so the stamps in the file keep the lines' order.
struct PendingLine {
    char text[kSlotSize];
    size_t length = 0;
    size_t stamp_at = 0;
    bool stamped = false;

    PendingLine(const char* prefix, size_t prefix_length, const char* format, va_list args) {
        size_t used = 0;
        if (prefix) {
            std::string_view tag = thread_tag();
            // Fixed-size parts: together far below the slot size.
            memcpy(text, tag.data(), tag.size());
            stamp_at = tag.size();
            used = stamp_at + kStampLength;
            text[used++] = ' ';
            memcpy(text + used, prefix, prefix_length);
            used += prefix_length;
            stamped = true;
        }
        length = append_message(text, kSlotSize, used, format, args);
    }

    // Writes the time stamp; called with the log lock held.
    void stamp() {
        if (!stamped)
            return;
        char now[32];
        format_time(now);
        memcpy(text + stamp_at, now, kStampLength);
    }
};

void notify_observer(unsigned level, const char* format, va_list args) {
    if (!g_observer.load(std::memory_order_relaxed))
        return;  // no observer: no lock on the logging path
    char message[kSlotSize];
    append_message(message, sizeof message, 0, format, args);
    std::shared_lock lock(g_observer_lock);
    if (kov_log_observer observer = g_observer.load())
        observer(level, message, g_observer_context);
}

// Writes the pending slots with the lock held; used when no writer runs and
// lines are still pending from a writer that could not open the file at its
// final drain.
void write_pending_locked(FILE* file) {
    while (g_ring.read_index != g_ring.write_index) {
        char* slot = g_ring.slots[g_ring.read_index];
        fputs(slot, file);
        slot[0] = '\0';
        g_ring.read_index = (g_ring.read_index + 1) % kSlotCount;
        if (g_ring.lost != 0) {
            fprintf(file, "Lost %u lines\n", g_ring.lost);
            g_ring.lost = 0;
        }
    }
}

// The buffered path (prefix null: a raw line).
void log_buffered(const char* prefix, size_t prefix_length, const char* format, va_list args) {
    PendingLine line(prefix, prefix_length, format, args);
    std::lock_guard lock(g_lock);
    if (!g_ring.writer_running) {
        // No writer: the line goes to the file at once, or is lost.
        FILE* file = kov_log_open_file();
        if (!file)
            return;
        write_pending_locked(file);
        line.stamp();
        fputs(line.text, file);
        fclose(file);
        return;
    }
    uint32_t next = (g_ring.write_index + 1) % kSlotCount;
    if (next == g_ring.read_index) {
        ++g_ring.lost;  // full: at most kSlotCount - 1 lines wait
        return;
    }
    line.stamp();
    memcpy(g_ring.slots[g_ring.write_index], line.text, line.length + 1);
    // Only the first line into an empty ring needs to wake the writer: a
    // drain runs until the ring is empty, and the emptiness test here and
    // in the drain happen under the same lock.
    if (g_ring.wake && g_ring.read_index == g_ring.write_index)
        g_ring.wake->set();
    g_ring.write_index = next;
}

// The direct path: "%s %s" = time stamp, prefix, then the message, formatted
// outside the lock and written under it.
void log_direct(const char* prefix, size_t prefix_length, const char* format, va_list args) {
    char line[kSlotSize];
    char stamp[32];
    size_t used = format_time(stamp);
    memcpy(line, stamp, used);
    line[used++] = ' ';
    memcpy(line + used, prefix, prefix_length);  // both far below the line size
    used += prefix_length;
    append_message(line, sizeof line, used, format, args);

    std::lock_guard lock(g_lock);
    FILE* file = kov_log_open_file();
    if (!file)
        return;  // the line is lost
    fputs(line, file);
    fclose(file);
}

// Moves up to max_lines pending lines (and the lost-lines notice) into the
// batch buffer at used, emptying their slots; the caller holds g_lock and
// leaves room for max_lines slots and notices. False when the ring is empty.
bool take_pending_locked(size_t& used, unsigned max_lines) {
    for (unsigned n = 0; n < max_lines; ++n) {
        if (g_ring.read_index == g_ring.write_index)
            return false;
        char* slot = g_ring.slots[g_ring.read_index];
        size_t length = strnlen(slot, kSlotSize - 1);
        memcpy(g_batch + used, slot, length);
        used += length;
        slot[0] = '\0';
        g_ring.read_index = (g_ring.read_index + 1) % kSlotCount;
        if (g_ring.lost != 0) {
            // The notice follows the first line written after the drop.
            used += clamp_written(snprintf(g_batch + used, sizeof g_batch - used, "Lost %u lines\n", g_ring.lost),
                                  sizeof g_batch - used);
            g_ring.lost = 0;
        }
    }
    return true;
}

// Moves the pending lines to the file; the caller holds g_drain_lock. The
// file is opened once per drain. The lock is held only to copy a few slots
// at a time, never across a file write, so loggers wait for a few short
// copies at most. Lines go out in whole-line chunks on an unbuffered stream,
// so a line written directly meanwhile never lands inside one of them.
void drain_pending() {
    {
        std::lock_guard lock(g_lock);
        if (g_ring.read_index == g_ring.write_index)
            return;
    }
    FILE* file = kov_log_open_file();
    if (!file)
        return;  // the lines stay pending
    setvbuf(file, nullptr, _IONBF, 0);
    constexpr unsigned kLinesPerLock = 8;
    constexpr size_t kRoom = kLinesPerLock * (kSlotSize + 32);
    static_assert(sizeof g_batch >= 2 * kRoom);
    size_t used = 0;
    bool more = true;
    while (more) {
        {
            std::lock_guard lock(g_lock);
            more = take_pending_locked(used, kLinesPerLock);
        }
        if (!more || sizeof g_batch - used < kRoom) {
            if (used)
                fwrite(g_batch, 1, used, file);
            used = 0;
        }
    }
    fclose(file);
}

}  // namespace

kov_log_lock_guard::kov_log_lock_guard() { g_lock.lock(); }
kov_log_lock_guard::~kov_log_lock_guard() { g_lock.unlock(); }

void kov_log_printf(int buffered, unsigned level, const char*, unsigned line, const char*, const char* format, ...) {
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    va_list observed;
    va_copy(observed, args);
    notify_observer(level, format, observed);
    va_end(observed);

    char prefix[64];
    size_t prefix_length = format_prefix(prefix, level, line);
    if (buffered)
        log_buffered(prefix, prefix_length, format, args);
    else
        log_direct(prefix, prefix_length, format, args);
    va_end(args);
}

void kov_log_raw(const char* format, ...) {
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    va_list observed;
    va_copy(observed, args);
    notify_observer(0, format, observed);
    va_end(observed);
    log_buffered(nullptr, 0, format, args);
    va_end(args);
}

void kov_log_hex_dump(const void* data, uint32_t length) {
    if (!data || length == 0)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    constexpr int kCharColumn = 62;
    std::lock_guard lock(g_lock);  // the rows stay together
    for (uint64_t offset = 0; offset < length; offset += 16) {
        unsigned count = static_cast<unsigned>(std::min<uint64_t>(16, length - offset));
        char row[96];
        int pos = snprintf(row, sizeof row, "%08x: ", static_cast<unsigned>(offset));
        for (unsigned i = 0; i < count; ++i) {
            pos += snprintf(row + pos, sizeof row - pos, "%02x ", bytes[offset + i]);
            if (i == 7 || i == 15)
                row[pos++] = ' ';
        }
        while (pos < kCharColumn)
            row[pos++] = ' ';
        for (unsigned i = 0; i < count; ++i) {
            unsigned char c = bytes[offset + i];
            row[pos++] = isprint(c) ? static_cast<char>(c) : '.';
            if (i == 7)
                row[pos++] = ' ';
        }
        row[pos] = '\0';
        kov_log_raw("%s\n", row);
    }
}

unsigned long kov_log_writer_thread(void* run_flag) {
    auto* flag = static_cast<std::atomic<uint32_t>*>(run_flag);
    if (!flag)
        flag = &kov_log_writer_run;
    WakeEvent wake;
    {
        std::lock_guard lock(g_lock);
        // Lines still pending from an earlier writer stay and go out with the
        // first drain, at once.
        g_ring.writer_running = true;
        g_ring.wake = &wake;
        if (g_ring.read_index != g_ring.write_index)
            wake.set();
    }
    while ((flag->load() & 0xFF) != 0) {
        if (wake.wait_for(kWriterTick) && (flag->load() & 0xFF) != 0) {
            // Let a batch gather: a line into an empty ring wakes the writer,
            // and one wake-up and one file open per line would cost loggers
            // far more than the wait costs the line's delay.
            std::this_thread::sleep_for(kBatchGather);
        }
        // A time-out drains too: lines left pending by a failed open are
        // retried even when the ring is full and no new line sets the event.
        std::lock_guard drain(g_drain_lock);
        drain_pending();
    }
    // The final drain, the running flag and the event change under the log
    // lock, so no line can slip into the ring after the last drain.
    std::lock_guard drain(g_drain_lock);
    std::lock_guard lock(g_lock);
    drain_pending();
    g_ring.writer_running = false;
    g_ring.wake = nullptr;
    return 0;
}

void kov_log_drain() {
    std::lock_guard drain(g_drain_lock);
    drain_pending();
}

FILE* kov_log_open_file() {
    try {
        std::lock_guard lock(g_lock);
        kov_log_rotate_file();
        std::string folder = kov_log_folder_path();
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return nullptr;
        std::string path = folder + "/KovQvS.log";
        int fd = kovplatform::open_private_file(path, O_APPEND);
        if (fd < 0)
            return nullptr;
        FILE* file = fdopen(fd, "a");
        if (!file)
            close(fd);
        return file;
    } catch (...) {
        return nullptr;  // no local folder or no memory: the caller loses its lines
    }
}

int kov_log_writer_is_running() {
    std::lock_guard lock(g_lock);
    return g_ring.writer_running ? 1 : 0;
}

void kov_log_writer_wake() {
    std::lock_guard lock(g_lock);
    if (g_ring.wake)
        g_ring.wake->set();
}

unsigned kov_log_pending_lines() {
    std::lock_guard lock(g_lock);
    return (g_ring.write_index + kSlotCount - g_ring.read_index) % kSlotCount;
}

void kov_log_message_literal(const char* text) {
    if (kov_log_enabled(KOV_LEVEL_DEBUG))
        kov_log_printf(1, KOV_LEVEL_DEBUG, __FILE__, __LINE__, "Tirnel::TirnelImpl::LogMessage", "%s",
                       text ? text : "");
}

void kov_log_set_observer(kov_log_observer observer, void* context) {
    std::unique_lock lock(g_observer_lock);
    g_observer_context = context;
    g_observer.store(observer);
}

void kov_log_reset_for_tests() {
    std::lock_guard lock(g_lock);
    if (g_ring.writer_running)
        return;
    for (auto& slot : g_ring.slots)
        slot[0] = '\0';
    g_ring.read_index = 0;
    g_ring.write_index = 0;
    g_ring.lost = 0;
}
