// The event log: a short, user-readable record of what the client did, one
// line per event, buffered and flushed by its own thread every half second,
// moved aside into one older file once it has grown past 2 MiB.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "service/CKovMSService.h"
#include "kov_log.h"
#include "kov_paths.h"
#include "kov_util.h"
#include "kovplatform/clock.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/private_files.h"

namespace {

constexpr char kEventLogName[] = "kov_qv_event.log";
constexpr char kEventLogOldName[] = "kov_qv_event.log.old";

// The format of the previous line (process-wide; guarded by the event-log
// lock of the one service).
std::string g_lastFormat;

// An empty string stands for a folder that cannot be found; the callers test for it before they
// touch a file.
std::string full_path_or_empty(const char* name) {
    try {
        return kov_full_path(name);
    } catch (const kovplatform::PlatformError& error) {
        KOV_ERROR("Cannot get the local folder, error 0x%X: %s\n", error.code(), error.what());
        return std::string();
    }
}

long file_size(const std::string& path) {
    // A file that is missing or cannot be read gives -1, which is never above the size limit, so
    // nothing is moved.
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

void move_to_old(const std::string& path, const std::string& oldPath) {
    // The old file is removed first because rename does not replace an existing file on every
    // platform. One older generation is kept.
    remove(oldPath.c_str());
    rename(path.c_str(), oldPath.c_str());
}

}  // namespace

std::string CKovMSService::GetEventLogPath() {
    return full_path_or_empty(kEventLogName);
}

std::string CKovMSService::GetEventLogOldPath() {
    return full_path_or_empty(kEventLogOldName);
}

// The caller holds m_csEventLog and has no file open: the stream pointer is overwritten without
// closing what was there.
bool CKovMSService::OpenEventLogFileLocked() {
    std::string path = GetEventLogPath();
    if (path.empty())
        return false;
    FILE* file = kovplatform::fopen_private(path, "a");
    if (!file)
        return false;
    // The buffer belongs to the service, not the stream, and is reused after a rotation. It must
    // outlive the open file, which writes from it until fclose.
    if (!m_periphery.m_eventLogBuffer)
        m_periphery.m_eventLogBuffer.reset(new char[KOV_EVENT_LOG_BUFFER_SIZE]);
    // setvbuf has to come before any other use of the stream. If it fails, the file is still used
    // with its default buffering.
    if (setvbuf(file, m_periphery.m_eventLogBuffer.get(), _IOFBF, KOV_EVENT_LOG_BUFFER_SIZE) != 0) {
        int error = errno;
        KOV_ERROR("event log setvbuf failed with error %d(%s)\n", error, strerror(error));
    }
    m_periphery.m_eventLogFile = file;
    return true;
}

void CKovMSService::FlushEventLog() {
    std::lock_guard lock(m_periphery.m_csEventLog);
    if (FILE* file = m_periphery.m_eventLogFile.load())
        fflush(file);
    // With the count at zero the log thread has nothing to flush until another line is written.
    m_periphery.m_nEventLogPending = 0;
}

void CKovMSService::CloseEventLogFile() {
    std::lock_guard lock(m_periphery.m_csEventLog);
    // The pointer is swapped for null under the lock, so later writers find no file and a second
    // close does nothing.
    if (FILE* file = m_periphery.m_eventLogFile.exchange(nullptr))
        fclose(file);
}

void CKovMSService::CheckEventLogFile() {
    std::string path = GetEventLogPath();
    std::string oldPath = GetEventLogOldPath();
    if (path.empty() || oldPath.empty())
        return;
    // Taken after the paths are worked out, and held through the whole rotation so that no line is
    // written between closing and reopening.
    std::lock_guard lock(m_periphery.m_csEventLog);
    FILE* file = m_periphery.m_eventLogFile.load();
    if (!file) {
        // With no stream open the size comes from the disk, so a log that grew too large in an
        // earlier session is moved aside before the first line.
        if (file_size(path) > KOV_EVENT_LOG_MAX_SIZE)
            move_to_old(path, oldPath);
        KOV_DEBUG("event log file is %s\n", path.c_str());
        if (!OpenEventLogFileLocked())
            KOV_ERROR("cannot open event log file %s\n", path.c_str());
        return;
    }
    // ftell also counts lines still in the buffer. Its failure value of -1 is below the limit and
    // leaves the file alone.
    long size = ftell(file);
    if (size <= KOV_EVENT_LOG_MAX_SIZE)
        return;
    // Cleared before fclose, so no pointer to a closed stream remains if the reopen fails.
    m_periphery.m_eventLogFile = nullptr;
    fclose(file);
    move_to_old(path, oldPath);
    if (!OpenEventLogFileLocked()) {
        KOV_ERROR("cannot reopen event log file %s\n", path.c_str());
        return;
    }
    KOV_DEBUG("event log file rotated\n");
}

void CKovMSService::WriteEventLogLine(bool error, const char* format, va_list args) {
    // A first test without the lock saves the formatting when no log is open. The file is read
    // again under the lock below, since it may be closed in between.
    if (!format || !m_periphery.m_eventLogFile.load())
        return;
    char line[KOV_EVENT_LOG_LINE_SIZE];
    kovplatform::LocalTime now = kovplatform::local_time_now();
    // The year is printed as a 2 and three digits: 2025 gives 25, then "2025". A whole prefix
    // looks like "03/07/2025 09:05:02:045 [Info ]: ".
    int prefix = snprintf(line, sizeof line, "%02d/%02d/2%03d %02d:%02d:%02d:%03d [%s]: ", now.month,
                          now.day, now.year - 2000, now.hour, now.minute, now.second, now.millisecond,
                          error ? "Error" : "Info ");
    if (prefix < 0 || static_cast<size_t>(prefix) >= sizeof line)
        return;
    // The message gets the space left after the prefix and is cut to fit. Formatting needs no
    // shared state, so it is done before the lock.
    vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);

    std::lock_guard lock(m_periphery.m_csEventLog);
    FILE* file = m_periphery.m_eventLogFile.load();
    // An error is dropped when its format equals that of the previous call, even if the arguments
    // differ. An info line with another format in between lets it through again; info lines are
    // not dropped.
    bool repeated = error && g_lastFormat == format;
    if (file && !repeated && fputs(line, file) >= 0)
        ++m_periphery.m_nEventLogPending;
    g_lastFormat.assign(format, strnlen(format, KOV_EVENT_LOG_LINE_SIZE - 1));
}

void CKovMSService::LogEventInfo(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteEventLogLine(false, format, args);
    va_end(args);
}

void CKovMSService::LogEventError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteEventLogLine(true, format, args);
    va_end(args);
}

unsigned long CKovMSService::EventLogThread(void* parameter) {
    auto* self = static_cast<CKovMSService*>(parameter);
    if (!self)
        return static_cast<unsigned long>(-1);
    self->UpdateEventLog();
    return 0;
}

void CKovMSService::UpdateEventLog() {
    KOV_DEBUG("event log thread started.\n");
    if (!m_eventLogQuit) {
        KOV_ERROR("Event log wait failed with error %d(%d)\n", -1, EINVAL);
        return;
    }
    for (;;) {
        // True means quit; a timeout is the regular flush tick. Lines still buffered at quit reach
        // the file when CloseEventLogFile closes it.
        if (m_eventLogQuit->wait(KOV_EVENT_LOG_FLUSH_MS)) {
            KOV_DEBUG("Event log thread received quit event.\n");
            break;
        }
        bool check = false;
        {
            std::lock_guard lock(m_periphery.m_csEventLog);
            // Idle ticks leave here, releasing the lock, and do not count towards the size check.
            if (m_periphery.m_nEventLogPending == 0)
                continue;
            if (FILE* file = m_periphery.m_eventLogFile.load())
                fflush(file);
            m_periphery.m_nEventLogPending = 0;
            check = ++m_periphery.m_nEventLogFlushes % KOV_EVENT_LOG_CHECK_EVERY == 0;
        }
        // Called outside the block above because CheckEventLogFile takes m_csEventLog itself.
        if (check)
            CheckEventLogFile();
    }
    KOV_DEBUG("event log thread quit.\n");
}
