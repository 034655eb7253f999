// The event log's file: lines, flushes, size checks and rotation.
#include "kov_event_log.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "kov_log.h"
#include "kov_paths.h"
#include "kovplatform/clock.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/private_files.h"

namespace {

// Both names are resolved against the local folder anew at each call, so no path is held between
// rotations.
constexpr char kEventLogName[] = "kov_qv_event.log";
constexpr char kEventLogOldName[] = "kov_qv_event.log.old";

// The format of the previous line (process-wide; guarded by the event-log
// lock of the one service).
std::string g_lastFormat;

// The folder lookup reports failure by throwing PlatformError. Catching it here turns that into an
// empty path, which Check tests before it touches a file.
std::string full_path_or_empty(const char* name) {
    try {
        return kov_full_path(name);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot get the local folder, error 0x%X: %s\n", error.code(), error.what());
        return std::string();
    }
}

// A failed stat gives -1, which is below the limit, so a file that does not exist yet is never
// moved aside.
long file_size(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

// The results are ignored: on the first rotation there is no older file to remove, and the rename
// must still go ahead.
void move_to_old(const std::string& path, const std::string& oldPath) {
    remove(oldPath.c_str());
    rename(path.c_str(), oldPath.c_str());
}

}  // namespace

// Closing has to happen before the members are destroyed, because fclose still writes out what
// lies in buffer_.
KovEventLog::~KovEventLog() {
    Close();
}

std::string KovEventLog::Path() {
    return full_path_or_empty(kEventLogName);
}

std::string KovEventLog::OldPath() {
    return full_path_or_empty(kEventLogOldName);
}

// The caller must have left file_ null, or the stream it held would be lost. After a failed open
// it stays null and WriteLine drops its lines.
bool KovEventLog::OpenLocked(const std::string& path) {
    FILE* file = kovplatform::fopen_private(path, "a");
    if (!file)
        return false;
    // Allocated once and reused by each later stream. That works because Check closes the old
    // stream before it opens the next.
    if (!buffer_)
        buffer_.reset(new char[KOV_EVENT_LOG_BUFFER_SIZE]);
    if (setvbuf(file, buffer_.get(), _IOFBF, KOV_EVENT_LOG_BUFFER_SIZE) != 0) {
        // errno is saved first, since logging may change it. The stream stays in use even when it
        // did not take the buffer.
        int error = errno;
        KOV_ERROR("event log setvbuf failed with error %d(%s)\n", error, strerror(error));
    }
    file_ = file;
    return true;
}

void KovEventLog::Flush() {
    std::lock_guard lock(lock_);
    if (FILE* file = file_.load())
        fflush(file);
    pending_ = 0;
}

void KovEventLog::Close() {
    std::lock_guard lock(lock_);
    // The exchange leaves null behind, so the destructor's Close after an explicit one does
    // nothing.
    if (FILE* file = file_.exchange(nullptr))
        fclose(file);
}

// Takes lock_ itself, and the mutex is not recursive, so it must be called without the lock held.
void KovEventLog::Check() {
    std::string path = Path();
    std::string oldPath = OldPath();
    if (path.empty() || oldPath.empty())
        return;
    std::lock_guard lock(lock_);
    FILE* file = file_.load();
    if (!file) {
        if (file_size(path) > KOV_EVENT_LOG_MAX_SIZE)
            move_to_old(path, oldPath);
        KOV_DEBUG("event log file is %s\n", path.c_str());
        if (!OpenLocked(path))
            KOV_ERROR("cannot open event log file %s\n", path.c_str());
        return;
    }
    // ftell also counts bytes still in the stream buffer, which stat would miss. A failure gives
    // -1 and so no rotation.
    long size = ftell(file);
    if (size <= KOV_EVENT_LOG_MAX_SIZE)
        return;
    // Cleared before the close, so that file_ never names a closed stream and stays null if the
    // reopening fails.
    file_ = nullptr;
    fclose(file);
    move_to_old(path, oldPath);
    if (!OpenLocked(path)) {
        KOV_ERROR("cannot reopen event log file %s\n", path.c_str());
        return;
    }
    KOV_DEBUG("event log file rotated\n");
}

// The first test of file_ is unlocked and only saves formatting work. The stream is loaded again
// under lock_, since Check may have replaced it meanwhile. No newline is added, so the caller's
// text must bring its own.
void KovEventLog::WriteLine(bool error, const char* format, va_list args) {
    if (!format || !file_.load())
        return;
    char line[KOV_EVENT_LOG_LINE_SIZE];
    kovplatform::LocalTime now = kovplatform::local_time_now();
    // The year is a literal 2 and three digits: 2025 - 2000 = 25 prints as "2025".
    int prefix = snprintf(line, sizeof line, "%02d/%02d/2%03d %02d:%02d:%02d:%03d [%s]: ", now.month,
                          now.day, now.year - 2000, now.hour, now.minute, now.second, now.millisecond,
                          error ? "Error" : "Info ");
    if (prefix < 0 || static_cast<size_t>(prefix) >= sizeof line)
        return;
    vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);

    std::lock_guard lock(lock_);
    FILE* file = file_.load();
    // Formats are compared, not finished texts: two errors in a row with "code %d" and the values
    // 1 and 2 give one line. An info line with another format in between lets the error through
    // again.
    bool repeated = error && g_lastFormat == format;
    if (file && !repeated && fputs(line, file) >= 0)
        ++pending_;
    g_lastFormat.assign(format, strnlen(format, KOV_EVENT_LOG_LINE_SIZE - 1));
}

void KovEventLog::Info(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(false, format, args);
    va_end(args);
}

void KovEventLog::Error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(true, format, args);
    va_end(args);
}

void KovEventLog::Line(bool error, const char* line) {
    if (error)
        Error("%s", line);
    else
        Info("%s", line);
}

void KovEventLog::RunFlusher(kovplatform::Event* quit) {
    KOV_DEBUG("event log thread started.\n");
    if (!quit) {
        KOV_ERROR("Event log wait failed with error %d(%d)\n", -1, EINVAL);
        return;
    }
    for (;;) {
        // A true result means quit was set; otherwise the interval ran out. Lines still buffered
        // at quit are left for Flush or Close.
        if (quit->wait(KOV_EVENT_LOG_FLUSH_MS)) {
            KOV_DEBUG("Event log thread received quit event.\n");
            break;
        }
        bool check = false;
        {
            std::lock_guard lock(lock_);
            // Idle intervals do not count as flushes, so 1000 flushes of 500 ms put size checks at
            // least 500 seconds apart.
            if (pending_ == 0)
                continue;
            if (FILE* file = file_.load())
                fflush(file);
            pending_ = 0;
            check = ++flushes_ % KOV_EVENT_LOG_CHECK_EVERY == 0;
        }
        // Runs after the block above has released lock_, which Check locks again.
        if (check)
            Check();
    }
    KOV_DEBUG("event log thread quit.\n");
}
