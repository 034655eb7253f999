// Interim logger: formats each message and hands it to the observer. The
// ring, the writer thread and the file replace it.
#include "kov_log.h"

#include <cstdarg>
#include <cstdio>

std::atomic<uint32_t> kov_debug_level{4};
std::atomic<uint32_t> kov_log_writer_run{1};

namespace {
std::atomic<kov_log_observer> g_observer{nullptr};
std::atomic<void*> g_observer_context{nullptr};

void emit(unsigned level, const char* format, va_list args) {
    char text[2048];
    vsnprintf(text, sizeof text, format, args);
    if (kov_log_observer observer = g_observer.load())
        observer(level, text, g_observer_context.load());
}
}  // namespace

void kov_log_printf(int, unsigned level, const char*, unsigned, const char*, const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(level, format, args);
    va_end(args);
}

void kov_log_raw(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(0, format, args);
    va_end(args);
}

void kov_log_hex_dump(const void*, uint32_t) {}

unsigned long kov_log_writer_thread(void*) { return 0; }

void kov_log_drain() {}

void kov_log_set_observer(kov_log_observer observer, void* context) {
    g_observer_context.store(context);
    g_observer.store(observer);
}
