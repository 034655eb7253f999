#pragma once
// The process-wide diagnostic log "DiagOutputDir\KovQvS.log" under the local
// folder. Callers test the level before formatting anything; the KOV_LOG
// macros do that and pass the source file, line and function.
#include <atomic>
#include <cstdint>
#include <cstdio>

// Levels written by the system.
enum : unsigned {
    KOV_LEVEL_ERROR = 2,
    KOV_LEVEL_WARN = 3,
    KOV_LEVEL_INFO = 4,
    KOV_LEVEL_DEBUG = 5,
    KOV_LEVEL_DUMP = 6,
    KOV_LEVEL_TRACE = 7,  // written only when the debug level is 7
};

// The debug level: 4 at load; raised by the agent's start and "setdebug".
extern std::atomic<uint32_t> kov_debug_level;

// Non-zero while the log writer thread shall run; its address is the
// writer's parameter.
extern std::atomic<uint32_t> kov_log_writer_run;

// buffered: non-zero for the ring, 0 to write the line to the file at once.
void kov_log_printf(int buffered, unsigned level, const char* source_file, unsigned line,
                    const char* function_name, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

// A line with no time stamp, thread or prefix, through the ring.
void kov_log_raw(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Rows of 16 bytes: offset, hex bytes, printable characters from column 62.
// Never for packets (decrypted or outgoing) or secrets: the log is shared.
void kov_log_hex_dump(const void* data, uint32_t length);

// Thread routine of the log writer; run_flag is &kov_log_writer_run.
unsigned long kov_log_writer_thread(void* run_flag);

// Writes every pending line to the file (the writer's job).
void kov_log_drain();

// Rotates the log (kov_log_rotate_file), creates "DiagOutputDir" when it is
// missing and opens "DiagOutputDir/KovQvS.log" for appending, all under the
// log lock. Every open of the log file goes through here. Null on failure.
FILE* kov_log_open_file();

// Non-zero while a writer thread runs (lines wait in the ring); 0 while lines
// go to the file as they are logged.
int kov_log_writer_is_running();

// Wakes the writer at once, e.g. right after its run flag was cleared, so it
// stops without waiting for its one-second tick.
void kov_log_writer_wake();

// Lines waiting in the ring for the writer.
unsigned kov_log_pending_lines();

// Logs text literally (never taken as a format) at the debug level, buffered,
// when kov_debug_level is at least 5. The app's log entry uses it.
void kov_log_message_literal(const char* text);

// Holds the process-wide log lock (recursive) for its lifetime. For code that
// must not interleave with the log's file opens, e.g. the rotation.
class kov_log_lock_guard {
public:
    kov_log_lock_guard();
    ~kov_log_lock_guard();
    kov_log_lock_guard(const kov_log_lock_guard&) = delete;
    kov_log_lock_guard& operator=(const kov_log_lock_guard&) = delete;
};

// Tests only: empties the ring and clears the lost count. No writer may run.
void kov_log_reset_for_tests();

// Observer of every message logged (after the level test), for tests and
// for the platform host's console: level and the message text without the
// time stamp or prefix. Pass null to remove it.
using kov_log_observer = void (*)(unsigned level, const char* message, void* context);
void kov_log_set_observer(kov_log_observer observer, void* context);

static inline bool kov_log_enabled(unsigned level) {
    return kov_debug_level.load(std::memory_order_relaxed) >= level;
}

#define KOV_LOG(level, ...)                                                              \
    do {                                                                                 \
        if (kov_log_enabled(level))                                                      \
            kov_log_printf(1, (level), __FILE__, __LINE__, __func__, __VA_ARGS__);       \
    } while (0)

#define KOV_LOG_DIRECT(level, ...)                                                       \
    do {                                                                                 \
        if (kov_log_enabled(level))                                                      \
            kov_log_printf(0, (level), __FILE__, __LINE__, __func__, __VA_ARGS__);       \
    } while (0)

#define KOV_ERROR(...) KOV_LOG(KOV_LEVEL_ERROR, __VA_ARGS__)
#define KOV_WARN(...) KOV_LOG(KOV_LEVEL_WARN, __VA_ARGS__)
#define KOV_INFO(...) KOV_LOG(KOV_LEVEL_INFO, __VA_ARGS__)
#define KOV_DEBUG(...) KOV_LOG(KOV_LEVEL_DEBUG, __VA_ARGS__)
#define KOV_DUMP(...) KOV_LOG(KOV_LEVEL_DUMP, __VA_ARGS__)
#define KOV_TRACE(...) KOV_LOG(KOV_LEVEL_TRACE, __VA_ARGS__)
