// One buffered log line (writer running, line into the ring) against fprintf
// of the same line to a buffered FILE, measured in the same run. The counters
// give both costs per line and their ratio (log / fprintf).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

#include "kov_log.h"
#include "kovplatform/state_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kRingCapacity = 2047;  // lines that can wait in the ring
constexpr unsigned kLinesPerBatch = 256;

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

// Keeps room for the next batch, so no line of it is dropped.
void wait_for_room() {
    while (kov_log_pending_lines() > kRingCapacity - kLinesPerBatch)
        std::this_thread::yield();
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

    double log_ns = 0;
    double fprintf_ns = 0;
    unsigned sequence = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (unsigned i = 0; i < kLinesPerBatch; ++i, ++sequence)
            kov_log_printf(1, KOV_LEVEL_INFO, __FILE__, 123, __func__,
                           "Received packet %u from %s, length %d, flags 0x%x\n", sequence, "192.0.2.10", 1400,
                           0x12u);
        auto middle = Clock::now();
        for (unsigned i = 0; i < kLinesPerBatch; ++i, ++sequence)
            fprintf(reference, "(T%u) %s %sReceived packet %u from %s, length %d, flags 0x%x\n", tid, stamp,
                    prefix, sequence, "192.0.2.10", 1400, 0x12u);
        auto end = Clock::now();

        double batch_log = std::chrono::duration<double, std::nano>(middle - start).count();
        log_ns += batch_log;
        fprintf_ns += std::chrono::duration<double, std::nano>(end - middle).count();
        state.SetIterationTime(batch_log / 1e9);

        // Untimed: room in the ring for the next batch (the writer drains in
        // the background meanwhile, as in real use), and a small reference
        // file (the log file rotates at 5 MiB on its own).
        wait_for_room();
        if (ftell(reference) > (8 << 20)) {
            fflush(reference);
            rewind(reference);
            if (ftruncate(fileno(reference), 0) != 0)
                state.SkipWithError("cannot truncate the reference file");
        }
    }
    fclose(reference);

    double lines = static_cast<double>(state.iterations()) * kLinesPerBatch;
    state.counters["log_ns_per_line"] = log_ns / lines;
    state.counters["fprintf_ns_per_line"] = fprintf_ns / lines;
    state.counters["ratio_log_to_fprintf"] = fprintf_ns > 0 ? log_ns / fprintf_ns : 0;
    state.SetItemsProcessed(static_cast<int64_t>(lines));
}
BENCHMARK(BM_BufferedLineVsFprintf)->UseManualTime();

}  // namespace
