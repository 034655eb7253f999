// One buffered log line (writer running, line into the ring, the writer
// moving it to the file) against fprintf of the same line to a buffered
// FILE, measured in the same run. Both sides count the whole process's CPU
// time (CLOCK_PROCESS_CPUTIME_ID: the caller, the log writer and the kernel's
// work for their writes), so moving work to the writer thread gains nothing.
// Counters per line: both CPU costs and their ratio (log / fprintf), the
// caller's own share, and the time spent waiting for the writer to empty the
// ring (not CPU of the log; reported so that it is seen).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "kov_log.h"
#include "kovplatform/state_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

// Half the ring: the writer gathers lines for a short while after the first
// line into an empty ring, so a busy log drains batches of many lines.
constexpr unsigned kLinesPerBatch = 1024;

double cpu_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// A private state directory and a running writer for the whole program.
class LogBenchEnvironment {
public:
    LogBenchEnvironment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kovbench-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        dir_ = pattern;
        kovplatform::set_state_dir(dir_);
        kov_debug_level = 5;
        kov_log_writer_run = 1;
        writer_ = std::thread(kov_log_writer_thread, &kov_log_writer_run);
        while (!kov_log_writer_is_running())
            std::this_thread::yield();
    }
    ~LogBenchEnvironment() {
        kov_log_writer_run = 0;
        kov_log_writer_wake();
        writer_.join();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::thread writer_;
};

LogBenchEnvironment& environment() {
    static LogBenchEnvironment env;
    return env;
}

// Until the writer has written every line: the ring is empty and its drain
// is over (kov_log_drain waits for a drain in progress). Sleeps, so that
// the waiting costs little CPU; what it costs is taken out of the figure.
void wait_until_written() {
    while (kov_log_pending_lines() != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    kov_log_drain();
}

void BM_BufferedLineVsFprintf(benchmark::State& state) {
    LogBenchEnvironment& env = environment();
    std::string reference_path = env.dir() + "/reference.log";
    FILE* reference = fopen(reference_path.c_str(), "w");
    if (!reference) {
        state.SkipWithError("cannot open the reference file");
        return;
    }
    // The reference writes the very text of a buffered line: thread, time
    // stamp, prefix and message.
    const unsigned tid = static_cast<unsigned>(gettid());
    const char* stamp = "06/14/24 10:21:33:123";
    const char* prefix = "Info ( 123): ";

    double log_cpu = 0;
    double caller_cpu = 0;
    double fprintf_cpu = 0;
    double wait_ns = 0;
    unsigned sequence = 0;
    wait_until_written();
    for (auto _ : state) {
        const double start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
        const double caller_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (unsigned i = 0; i < kLinesPerBatch; ++i, ++sequence)
            kov_log_printf(1, KOV_LEVEL_INFO, __FILE__, 123, __func__,
                           "Received packet %u from %s, length %d, flags 0x%x\n", sequence, "192.0.2.10", 1400,
                           0x12u);
        const double caller_end = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        const auto wait_start = Clock::now();
        wait_until_written();
        const auto wait_end = Clock::now();
        const double waiting_cpu = cpu_ns(CLOCK_THREAD_CPUTIME_ID) - caller_end;
        const double batch_log = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - start - waiting_cpu;

        const double reference_start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
        for (unsigned i = 0; i < kLinesPerBatch; ++i, ++sequence)
            fprintf(reference, "(T%u) %s %sReceived packet %u from %s, length %d, flags 0x%x\n", tid, stamp,
                    prefix, sequence, "192.0.2.10", 1400, 0x12u);
        const double batch_fprintf = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - reference_start;

        log_cpu += batch_log;
        caller_cpu += caller_end - caller_start;
        fprintf_cpu += batch_fprintf;
        wait_ns += std::chrono::duration<double, std::nano>(wait_end - wait_start).count();
        state.SetIterationTime(batch_log / 1e9);

        // A small reference file (the log file rotates at 5 MiB on its own).
        if (ftell(reference) > (8 << 20)) {
            fflush(reference);
            rewind(reference);
            if (ftruncate(fileno(reference), 0) != 0)
                state.SkipWithError("cannot truncate the reference file");
        }
    }
    fclose(reference);

    double lines = static_cast<double>(state.iterations()) * kLinesPerBatch;
    state.counters["log_cpu_ns_per_line"] = log_cpu / lines;
    state.counters["log_caller_cpu_ns_per_line"] = caller_cpu / lines;
    state.counters["fprintf_cpu_ns_per_line"] = fprintf_cpu / lines;
    state.counters["ratio_log_to_fprintf"] = fprintf_cpu > 0 ? log_cpu / fprintf_cpu : 0;
    state.counters["wait_for_writer_ns_per_line"] = wait_ns / lines;
    state.SetItemsProcessed(static_cast<int64_t>(lines));
}
BENCHMARK(BM_BufferedLineVsFprintf)->UseManualTime();

}  // namespace
