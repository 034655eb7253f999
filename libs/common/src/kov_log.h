#pragma once
// The process-wide diagnostic log "DiagOutputDir\KovQvS.log" under the local
// folder. Callers test the level before formatting anything; the KOV_LOG
// macros do that and pass the source file, line and function.
#include <atomic>
#include <cstdint>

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
void kov_log_hex_dump(const void* data, uint32_t length);

// Thread routine of the log writer; run_flag is &kov_log_writer_run.
unsigned long kov_log_writer_thread(void* run_flag);

// Writes every pending line to the file (the writer's job).
void kov_log_drain();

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
