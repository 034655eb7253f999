#pragma once
// The event log: a short, user-readable record of what the client did, one
// line per event, buffered and flushed by its own thread every half second,
// moved aside into one older file once it has grown past 2 MiB. The part
// owns the file, its stream buffer and its counters; the service owns the
// one event log, starts the flushing thread, hands it the quit event and
// hands the log to the parts that write to it.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "kovplatform/event.h"

inline constexpr size_t KOV_EVENT_LOG_LINE_SIZE = 2048;
inline constexpr size_t KOV_EVENT_LOG_BUFFER_SIZE = 10240;
inline constexpr long KOV_EVENT_LOG_MAX_SIZE = 2097152;
inline constexpr int KOV_EVENT_LOG_FLUSH_MS = 500;
inline constexpr int KOV_EVENT_LOG_CHECK_EVERY = 1000;  // flushes between size checks

class KovEventLog {
public:
    KovEventLog() = default;
    ~KovEventLog();
    KovEventLog(const KovEventLog&) = delete;
    KovEventLog& operator=(const KovEventLog&) = delete;

    // Process-wide paths of the event log and its older file (empty when
    // the local folder is unknown).
    static std::string Path();
    static std::string OldPath();

    // Opens the file when it is closed (moving a file past the limit aside
    // first), or rotates an open file that grew past the limit.
    void Check();
    // Writes one line of the kind ("Info " / "Error"); an error with the
    // format of the line before is left out.
    void WriteLine(bool error, const char* format, va_list args);
    void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Writes a line already formatted (an error line when error).
    void Line(bool error, const char* line);
    void Flush();
    void Close();
    // The flushing thread's loop, until quit is set.
    void RunFlusher(kovplatform::Event* quit);

private:
    // Opens the file for appending and gives it the stream buffer (under lock_).
    bool OpenLocked(const std::string& path);

    std::mutex lock_;
    std::atomic<FILE*> file_{nullptr};  // replaced under lock_
    std::unique_ptr<char[]> buffer_;    // the stream's buffer
    int pending_ = 0;                   // under lock_
    unsigned flushes_ = 0;
};
