// The process-wide diagnostic log. Any thread formats its line on its own
// stack (kov_log_format_append) and reads the clock, then copies the line as
// a record into a compact byte ring (kov_log_ring.h) under a short lock of
// its own; while a writer thread runs, it moves the pending records to the
// file in batches and writes each line's time stamp as it goes. While no
// writer runs, each line goes to the file at once.
//
// Locks, always taken in this order: g_drain_lock (one drain at a time),
// g_lock (file opens and writes outside the writer's batches, the writer's
// start and stop), g_ring_lock (the ring and the writer's state; held only
// for copies, never across a file open).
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
#include <new>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "kov_log_format.h"
#include "kov_log_text.h"
#include "kov_log_ring.h"
#include "kov_log_rotation.h"
#include "kovplatform/private_files.h"

std::atomic<uint32_t> kov_debug_level{4};
std::atomic<uint32_t> kov_log_writer_run{1};

namespace {

constexpr size_t kLineSize = KovLogRing::kMaxLineLength + 1;  // one NUL-terminated line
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

int64_t clock_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// "%02d/%02d/%02d %02d:%02d:%02d:%03d" of the local time: month, day, year
// minus 2000, hour, minute, second, millisecond. The part up to the seconds
// changes once a second, so it is kept.
class StampText {
public:
    // Writes the stamp's kov_log_stamp_length characters (no NUL) to out.
    void write(int64_t time_ns, char* out) {
        time_t second = static_cast<time_t>(time_ns / 1000000000);
        if (!cached_ || second != cached_second_) {
            tm local{};
            localtime_r(&second, &local);
            auto two = [](int value) { return static_cast<unsigned>(value) % 100u; };
            snprintf(cached_text_, sizeof cached_text_, "%02u/%02u/%02u %02u:%02u:%02u:", two(local.tm_mon + 1),
                     two(local.tm_mday), two(local.tm_year - 100), two(local.tm_hour), two(local.tm_min),
                     two(local.tm_sec));
            cached_second_ = second;
            cached_ = true;
        }
        // Every field has two digits, so that part is always 18 characters.
        constexpr size_t kSecondsLength = 18;
        static_assert(kSecondsLength + 3 == kov_log_stamp_length);
        unsigned millis = static_cast<unsigned>(time_ns % 1000000000 / 1000000);
        memcpy(out, cached_text_, kSecondsLength);
        out[kSecondsLength] = static_cast<char>('0' + millis / 100);
        out[kSecondsLength + 1] = static_cast<char>('0' + millis / 10 % 10);
        out[kSecondsLength + 2] = static_cast<char>('0' + millis % 10);
    }

private:
    // All zero at first, so the log's state can live in zero-filled storage.
    bool cached_ = false;
    time_t cached_second_ = 0;
    char cached_text_[24] = {};
};

// The lines waiting for the writer, the writer's state, and the stamps of
// the lines taken out of the ring. Static storage: nothing to construct.
struct LogState {
    KovLogRing ring;
    uint32_t lost = 0;            // lines dropped while the ring was full
    bool writer_running = false;  // lines wait for the writer instead of going to the file at once
    WakeEvent* wake = nullptr;    // the running writer's event, null while none runs
    bool writer_idle = false;     // the writer waits for a line; the first one wakes it
    // The lines' clocks are read before the ring lock, so two threads can
    // store their lines in the other order than they read the clock; a line
    // never gets an earlier stamp than the line before it in the file.
    int64_t last_stamp_ns = 0;
    StampText stamps;
};
constinit LogState g_state;

// A lock for a few short copies: a waiter spins for a moment, then gives
// way (the holder may have been preempted). Blocking in the kernel would
// cost a logger far more than the copies it waits for.
class SpinLock {
public:
    static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    void lock() {
        for (unsigned spins = 0; locked_.exchange(true, std::memory_order_acquire);) {
            while (locked_.load(std::memory_order_relaxed)) {
                if (++spins < 64)
                    cpu_relax();
                else
                    std::this_thread::yield();
            }
        }
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

// Guards g_state. Innermost: nothing else is locked while it is held but
// the writer's event, to set it.
constinit SpinLock g_ring_lock;

// Guards every file open and every write outside the writer's batches.
constinit std::recursive_mutex g_lock;

// Lets one drain run at a time (its batch buffer is shared). Always taken
// before g_lock, never while g_lock is held.
constinit std::mutex g_drain_lock;
char g_batch[512 * 1024];  // guarded by g_drain_lock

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

// The stamp of the time now, NUL-terminated, for lines written at once.
size_t format_time(char (&out)[32]) {
    static thread_local StampText stamps;
    stamps.write(clock_ns(), out);
    out[kov_log_stamp_length] = '\0';
    return kov_log_stamp_length;
}

// "%s(%4d): " = level name and the caller's line. Returns the text's length.
size_t format_prefix(char (&out)[64], unsigned level, unsigned line) {
    if (line >= 10000)
        return clamp_written(snprintf(out, sizeof out, "%s(%4d): ", level_name(level), static_cast<int>(line)),
                             sizeof out);
    const char* name = level_name(level);
    size_t used = strlen(name);  // at most five characters
    memcpy(out, name, used);
    out[used++] = '(';
    // The digits right-aligned in four columns, written in place.
    char* digits = out + used;
    memcpy(digits, "    ", 4);
    int pos = 3;
    do {
        digits[pos--] = static_cast<char>('0' + line % 10);
        line /= 10;
    } while (line != 0);
    used += 4;
    memcpy(out + used, "): ", 4);
    return used + 3;
}

// Appends the message to buffer[used..] and keeps the whole text within size.
// The length of the text.
size_t append_message(char* buffer, size_t size, size_t used, const char* format, va_list args) {
    return kov_log_format_append(buffer, size, std::min(used, size - 1), format, args);
}

// A buffered line in the making: "(T%u) %s %s" = thread, time stamp, prefix,
// then the message; a raw line (no prefix) is the message alone. Everything
// but the stamp is formatted before any lock is taken; the stamp is written
// where the line leaves the ring, from the time read here.
struct PendingLine {
    char text[kLineSize];
    kov_log_line line{text, 0, kov_log_no_stamp, 0};

    PendingLine(const char* prefix, size_t prefix_length, const char* format, va_list args) {
        size_t used = 0;
        if (prefix) {
            std::string_view tag = thread_tag();
            // Fixed-size parts: together far below the line size.
            memcpy(text, tag.data(), tag.size());
            line.stamp_at = static_cast<uint32_t>(tag.size());
            used = tag.size() + kov_log_stamp_length;
            text[used++] = ' ';
            memcpy(text + used, prefix, prefix_length);
            used += prefix_length;
        }
        line.length = static_cast<uint32_t>(append_message(text, kLineSize, used, format, args));
        if (line.stamp_at != kov_log_no_stamp)
            line.time_ns = clock_ns();
    }
};

void notify_observer_text(unsigned level, const char* message) {
    std::shared_lock lock(g_observer_lock);
    if (kov_log_observer observer = g_observer.load())
        observer(level, message, g_observer_context);
}

// Formats from a copy of args: the caller's list stays unread.
void notify_observer(unsigned level, const char* format, va_list args) {
    if (!g_observer.load(std::memory_order_relaxed))
        return;  // no observer: no lock on the logging path
    va_list copy;
    va_copy(copy, args);
    char message[kLineSize];
    append_message(message, sizeof message, 0, format, copy);
    va_end(copy);
    notify_observer_text(level, message);
}

// Writes the line with its stamp to out (room for kLineSize bytes); the
// caller holds g_ring_lock. Returns its length.
size_t put_line_locked(char* out, const kov_log_line& line) {
    memcpy(out, line.text, line.length);
    if (line.stamp_at != kov_log_no_stamp) {
        g_state.last_stamp_ns = std::max(g_state.last_stamp_ns, line.time_ns);
        g_state.stamps.write(g_state.last_stamp_ns, out + line.stamp_at);
    }
    return line.length;
}

// Takes the oldest pending line, and the lost-lines notice after it, into
// out (room for kLineSize + 32 bytes); the caller holds g_ring_lock. The
// notice follows the first line taken after the drop. Returns the bytes
// written; 0 when the ring is empty.
size_t take_line_locked(char* out) {
    size_t used = 0;
    if (!g_state.ring.pop([&](const kov_log_line& line) { used = put_line_locked(out, line); }))
        return 0;
    if (g_state.lost != 0) {
        used += clamp_written(snprintf(out + used, 32, "Lost %u lines\n", g_state.lost), 32);
        g_state.lost = 0;
    }
    return used;
}

// Writes the pending lines with the ring lock held; used when no writer
// runs and lines are still pending from a writer that could not open the
// file at its final drain.
void write_pending_locked(FILE* file) {
    char text[kLineSize + 32];
    for (size_t length; (length = take_line_locked(text)) != 0;)
        fwrite(text, 1, length, file);
}

// Stores the lines in the ring, together; the caller holds g_ring_lock and
// a writer runs. A line that finds the ring full is counted as lost.
void store_locked(const kov_log_line* lines, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!g_state.ring.push(lines[i]))
            ++g_state.lost;  // full: at most KovLogRing::kMaxLines lines wait
    // Only an idle writer needs a wake-up, once: it went idle on finding
    // the ring empty under this lock. A busy one comes back by itself.
    if (g_state.writer_idle && g_state.ring.size() != 0 && g_state.wake) {
        g_state.writer_idle = false;
        g_state.wake->set();
    }
}

// The buffered path: the lines go into the ring, together, or while no
// writer runs, to the file at once after any lines still pending.
void log_buffered(const kov_log_line* lines, size_t count) {
    {
        std::lock_guard ring(g_ring_lock);
        if (g_state.writer_running) {
            store_locked(lines, count);
            return;
        }
    }
    // No writer, and none can start or stop while g_lock is held.
    std::lock_guard lock(g_lock);
    {
        std::lock_guard ring(g_ring_lock);
        if (g_state.writer_running) {  // started since the test above
            store_locked(lines, count);
            return;
        }
    }
    FILE* file = kov_log_open_file();
    if (!file)
        return;  // the lines are lost; pending ones stay
    {
        std::lock_guard ring(g_ring_lock);
        write_pending_locked(file);
        char text[kLineSize];
        for (size_t i = 0; i < count; ++i)
            fwrite(text, 1, put_line_locked(text, lines[i]), file);
    }
    fclose(file);
}

// The direct path: "%s %s" = time stamp, prefix, then the message, formatted
// outside the lock and written under it.
void log_direct(const char* prefix, size_t prefix_length, const char* format, va_list args) {
    char line[kLineSize];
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

// Moves the pending lines to the file; the caller holds g_drain_lock. The
// file is opened once per drain. The ring lock is held only to take a few
// lines at a time, never across a file write, so loggers wait for a few
// short copies at most. Lines go out in whole-line chunks on an unbuffered
// stream, so a line written directly meanwhile never lands inside one of
// them. False when lines stay pending because the file could not be opened.
bool drain_pending() {
    {
        std::lock_guard ring(g_ring_lock);
        if (g_state.ring.size() == 0)
            return true;
    }
    FILE* file = kov_log_open_file();
    if (!file)
        return false;  // the lines stay pending
    setvbuf(file, nullptr, _IONBF, 0);
    constexpr unsigned kLinesPerLock = 64;  // few lock hand-overs with busy loggers
    constexpr size_t kRoom = kLinesPerLock * (kLineSize + 32);
    static_assert(sizeof g_batch >= 2 * kRoom);
    size_t used = 0;
    bool more = true;
    while (more) {
        {
            std::lock_guard ring(g_ring_lock);
            for (unsigned n = 0; n < kLinesPerLock && more; ++n) {
                size_t length = take_line_locked(g_batch + used);
                used += length;
                more = length != 0;
            }
        }
        if (!more || sizeof g_batch - used < kRoom) {
            if (used)
                fwrite(g_batch, 1, used, file);
            used = 0;
        }
    }
    fclose(file);
    return true;
}

}  // namespace

kov_log_lock_guard::kov_log_lock_guard() { g_lock.lock(); }
kov_log_lock_guard::~kov_log_lock_guard() { g_lock.unlock(); }

void kov_log_printf(int buffered, unsigned level, const char*, unsigned line, const char*, const char* format, ...) {
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    notify_observer(level, format, args);

    char prefix[64];
    size_t prefix_length = format_prefix(prefix, level, line);
    if (buffered) {
        PendingLine pending(prefix, prefix_length, format, args);
        log_buffered(&pending.line, 1);
    } else {
        log_direct(prefix, prefix_length, format, args);
    }
    va_end(args);
}

void kov_log_raw(const char* format, ...) {
    if (!format)
        return;
    va_list args;
    va_start(args, format);
    notify_observer(0, format, args);
    PendingLine pending(nullptr, 0, format, args);
    log_buffered(&pending.line, 1);
    va_end(args);
}

void kov_log_hex_dump(const void* data, uint32_t length) {
    if (!data || length == 0)
        return;
    const auto* bytes = static_cast<const unsigned char*>(data);
    constexpr int kCharColumn = 62;
    constexpr size_t kRowSize = 96;
    // The rows are formatted first and go into the ring (or the file) in one
    // step, so they stay together.
    std::vector<char> text;
    std::vector<kov_log_line> rows;
    try {
        text.resize((static_cast<size_t>(length) + 15) / 16 * kRowSize);
        rows.reserve((static_cast<size_t>(length) + 15) / 16);
    } catch (const std::bad_alloc&) {
        return;  // no memory: the dump is lost
    }
    const bool observed = g_observer.load(std::memory_order_relaxed) != nullptr;
    for (uint64_t offset = 0; offset < length; offset += 16) {
        unsigned count = static_cast<unsigned>(std::min<uint64_t>(16, length - offset));
        char* row = text.data() + offset / 16 * kRowSize;
        int pos = snprintf(row, kRowSize, "%08x: ", static_cast<unsigned>(offset));
        for (unsigned i = 0; i < count; ++i) {
            pos += snprintf(row + pos, kRowSize - pos, "%02x ", bytes[offset + i]);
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
        row[pos++] = '\n';
        row[pos] = '\0';
        if (observed)
            notify_observer_text(0, row);
        rows.push_back(kov_log_line{row, static_cast<uint32_t>(pos), kov_log_no_stamp, 0});
    }
    log_buffered(rows.data(), rows.size());
}

namespace {

// One row's text through the log's formatting; its length.
size_t format_row(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
size_t format_row(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = kov_log_format_append(out, size, 0, format, args);
    va_end(args);
    return length;
}

}  // namespace

void kov_log_layout_rows(const char* text, size_t length) {
    if (!text || length == 0)
        return;
    // A piece stays well inside a line even when every byte is escaped in
    // two characters (a tab).
    constexpr size_t kPiece = 960;
    std::vector<std::string> rows;
    try {
        for (size_t at = 0; at < length;) {
            const char* end = static_cast<const char*>(memchr(text + at, '\n', length - at));
            const size_t row_end = end ? static_cast<size_t>(end - text) : length;
            for (size_t piece = at; piece == at || piece < row_end; piece += kPiece) {
                char line[kLineSize];
                const int shown = static_cast<int>(std::min(kPiece, row_end - piece));
                size_t used = format_row(line, sizeof line, "%s%.*s\n", piece == at ? "" : "... ", shown, text + piece);
                rows.emplace_back(line, used);
            }
            at = row_end + 1;
        }
    } catch (const std::bad_alloc&) {
        return;  // no memory: the dump is lost
    }
    std::vector<kov_log_line> lines;
    try {
        lines.reserve(rows.size());
    } catch (const std::bad_alloc&) {
        return;
    }
    const bool observed = g_observer.load(std::memory_order_relaxed) != nullptr;
    for (const std::string& row : rows) {
        if (observed)
            notify_observer_text(0, row.c_str());
        lines.push_back(kov_log_line{row.c_str(), static_cast<uint32_t>(row.size()), kov_log_no_stamp, 0});
    }
    log_buffered(lines.data(), lines.size());
}

unsigned long kov_log_writer_thread(void* run_flag) {
    auto* flag = static_cast<std::atomic<uint32_t>*>(run_flag);
    if (!flag)
        flag = &kov_log_writer_run;
    WakeEvent wake;
    {
        std::lock_guard lock(g_lock);
        std::lock_guard ring(g_ring_lock);
        // Lines still pending from an earlier writer stay and go out with the
        // first drain, at once.
        g_state.writer_running = true;
        g_state.wake = &wake;
        g_state.writer_idle = false;
    }
    auto running = [flag] { return (flag->load() & 0xFF) != 0; };
    bool open_failed = false;
    while (running()) {
        bool idle;
        {
            std::lock_guard ring(g_ring_lock);
            idle = g_state.ring.size() == 0;
            g_state.writer_idle = idle;
        }
        if (idle || open_failed) {
            // Idle: the first line into the empty ring wakes the writer (so
            // does a stop); then a batch gathers. After a failed open only
            // the tick (or kov_log_writer_wake) retries, even when the ring
            // is full and no new line comes.
            if (wake.wait_for(kWriterTick) && idle)
                continue;
        } else {
            // Busy: let a batch gather. Loggers do not wake a busy writer, so
            // this is the one wait per batch: each costs far more than the
            // lines' delay is worth.
            wake.wait_for(kBatchGather);
        }
        if (!running())
            break;
        std::lock_guard drain(g_drain_lock);
        open_failed = !drain_pending();
    }
    // From here on loggers write to the file themselves, which takes g_lock:
    // they wait for the final drain, so their lines follow the ring's.
    std::lock_guard drain(g_drain_lock);
    std::lock_guard lock(g_lock);
    {
        std::lock_guard ring(g_ring_lock);
        g_state.writer_running = false;
        g_state.wake = nullptr;
    }
    drain_pending();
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
    std::lock_guard ring(g_ring_lock);
    return g_state.writer_running ? 1 : 0;
}

void kov_log_writer_wake() {
    std::lock_guard ring(g_ring_lock);
    if (g_state.wake)
        g_state.wake->set();
}

unsigned kov_log_pending_lines() {
    std::lock_guard ring(g_ring_lock);
    return g_state.ring.size();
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
    std::lock_guard ring(g_ring_lock);
    if (g_state.writer_running)
        return;
    g_state.ring.clear();
    g_state.lost = 0;
}
