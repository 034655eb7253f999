// The process-wide diagnostic log. Any thread formats its line into a fixed
// ring of slots under one recursive lock; while a writer thread runs, it moves
// the pending lines to the file in batches. While no writer runs, each line
// goes to the file at once.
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
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kov_log_rotation.h"

std::atomic<uint32_t> kov_debug_level{4};
std::atomic<uint32_t> kov_log_writer_run{1};

namespace {

constexpr uint32_t kSlotCount = 2048;
constexpr size_t kSlotSize = 2048;  // one NUL-terminated line: 2047 bytes of text
constexpr auto kWriterTick = std::chrono::milliseconds(1000);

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

std::atomic<kov_log_observer> g_observer{nullptr};
std::atomic<void*> g_observer_context{nullptr};

const char* level_name(unsigned level) {
    static const char* const names[] = {"", "", "Error", "Warn ", "Info ", "Debug", "Dump "};
    return level < std::size(names) ? names[level] : "";
}

unsigned thread_id() {
    static thread_local unsigned id = static_cast<unsigned>(gettid());
    return id;
}

// "%02d/%02d/%02d %02d:%02d:%02d:%03d" of the local time: month, day, year
// minus 2000, hour, minute, second, millisecond.
void format_time(char (&out)[32]) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The calendar part changes once a second; keep it per thread.
    static thread_local time_t cached_second = -1;
    static thread_local tm cached{};
    if (now.tv_sec != cached_second) {
        localtime_r(&now.tv_sec, &cached);
        cached_second = now.tv_sec;
    }
    // Every field has at most two digits (milliseconds three), so the text
    // always fits.
    auto two = [](int value) { return static_cast<unsigned>(value) % 100u; };
    snprintf(out, sizeof out, "%02u/%02u/%02u %02u:%02u:%02u:%03u", two(cached.tm_mon + 1), two(cached.tm_mday),
             two(cached.tm_year - 100), two(cached.tm_hour), two(cached.tm_min), two(cached.tm_sec),
             static_cast<unsigned>(now.tv_nsec / 1000000) % 1000u);
}

// Appends the message to buffer[used..] and keeps the whole text within size.
void append_message(char* buffer, size_t size, size_t used, const char* format, va_list args) {
    used = std::min(used, size - 1);
    if (vsnprintf(buffer + used, size - used, format, args) < 0)
        buffer[used] = '\0';
    buffer[size - 1] = '\0';
}

size_t clamp_written(int written, size_t size) {
    return written < 0 ? 0 : std::min(static_cast<size_t>(written), size - 1);
}

// A buffered line: "(T%u) %s %s" = thread, time stamp, prefix, then the
// message; a raw line (no prefix) is the message alone.
void format_slot(char* slot, const char* prefix, const char* format, va_list args) {
    size_t used = 0;
    if (prefix) {
        char stamp[32];
        format_time(stamp);
        used = clamp_written(snprintf(slot, kSlotSize, "(T%u) %s %s", thread_id(), stamp, prefix), kSlotSize);
    }
    append_message(slot, kSlotSize, used, format, args);
}

void notify_observer(unsigned level, const char* format, va_list args) {
    kov_log_observer observer = g_observer.load();
    if (!observer)
        return;
    char message[kSlotSize];
    append_message(message, sizeof message, 0, format, args);
    observer(level, message, g_observer_context.load());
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
void log_buffered(const char* prefix, const char* format, va_list args) {
    std::lock_guard lock(g_lock);
    if (!g_ring.writer_running) {
        // No writer: the line goes to the file at once, or is lost.
        FILE* file = kov_log_open_file();
        if (!file)
            return;
        write_pending_locked(file);
        char* slot = g_ring.slots[g_ring.write_index];
        format_slot(slot, prefix, format, args);
        fputs(slot, file);
        slot[0] = '\0';
        fclose(file);
        return;
    }
    uint32_t next = (g_ring.write_index + 1) % kSlotCount;
    if (next == g_ring.read_index) {
        ++g_ring.lost;  // full: at most kSlotCount - 1 lines wait
        return;
    }
    format_slot(g_ring.slots[g_ring.write_index], prefix, format, args);
    if (g_ring.wake)
        g_ring.wake->set();
    g_ring.write_index = next;
}

// The direct path: "%s %s" = time stamp, prefix, then the message, formatted
// outside the lock and written under it.
void log_direct(const char* prefix, const char* format, va_list args) {
    char line[kSlotSize];
    char stamp[32];
    format_time(stamp);
    size_t used = clamp_written(snprintf(line, sizeof line, "%s %s", stamp, prefix), sizeof line);
    append_message(line, sizeof line, used, format, args);

    std::lock_guard lock(g_lock);
    FILE* file = kov_log_open_file();
    if (!file)
        return;  // the line is lost
    fputs(line, file);
    fclose(file);
}

// Moves the pending lines to the file; the caller holds g_drain_lock. The
// file is opened once per drain; the lock is taken once per line, so loggers
// wait for one slot copy at most. Lines go out in whole-line chunks on an
// unbuffered stream, so a line written directly meanwhile never lands inside
// one of them.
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
    size_t used = 0;
    for (;;) {
        {
            std::lock_guard lock(g_lock);
            if (g_ring.read_index == g_ring.write_index)
                break;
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
        if (sizeof g_batch - used < kSlotSize + 64) {
            fwrite(g_batch, 1, used, file);
            used = 0;
        }
    }
    if (used)
        fwrite(g_batch, 1, used, file);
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
    snprintf(prefix, sizeof prefix, "%s(%4d): ", level_name(level), static_cast<int>(line));
    if (buffered)
        log_buffered(prefix, format, args);
    else
        log_direct(prefix, format, args);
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
    log_buffered(nullptr, format, args);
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
        // first drain.
        g_ring.writer_running = true;
        g_ring.wake = &wake;
    }
    while ((flag->load() & 0xFF) != 0) {
        wake.wait_for(kWriterTick);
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
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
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
    if (!observer)
        g_observer.store(nullptr);
    g_observer_context.store(context);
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
