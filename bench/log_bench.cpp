// One buffered log line (writer running, line into the ring, the writer
// moving it to the file) against fprintf of the same line to a buffered
// FILE, measured in the same run. The reference does the work a log line
// does: it reads the real clock, turns it into local time (once a second,
// as the log does) and lets fprintf format the stamp with its milliseconds
// in the log's text shape together with the rest of the line. Two ratios:
// the calling thread's CPU for the log against fprintf's caller
// (CLOCK_THREAD_CPUTIME_ID), and the whole process's CPU for the log
// (CLOCK_PROCESS_CPUTIME_ID: the caller, the log writer and the kernel's
// work for their writes) against fprintf, so moving work to the writer
// thread gains nothing there. Counters per line: both CPU costs and the
// ratios, the writer thread's own share, and the time the logger spent
// waiting for room in the ring (not CPU of the log; reported so that it is
// seen).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "kov_log.h"
#include "kovplatform/state_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kRingCapacity = 2047;  // lines that can wait in the ring
constexpr unsigned kLinesPerBatch = 256;

double cpu_ns(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// The reference's time stamp: the real clock read for every line, its local
// time worked out again only when the second changes, as the log does.
class ReferenceClock {
public:
    struct Now {
        const tm* local;
        int millis;
    };
    Now now() {
        timespec time{};
        clock_gettime(CLOCK_REALTIME, &time);
        if (!valid_ || time.tv_sec != second_) {
            localtime_r(&time.tv_sec, &local_);
            second_ = time.tv_sec;
            valid_ = true;
        }
        return {&local_, static_cast<int>(time.tv_nsec / 1000000)};
    }

private:
    bool valid_ = false;
    time_t second_ = 0;
    tm local_{};
};

// A private state directory and a running writer for the whole program.
class LogBenchEnvironment {
public:
    LogBenchEnvironment() {
        // Inside the program's own state directory (support/), which goes
        // with the program however it ends.
        const char* own = getenv("TIRNEL_STATE_DIR");
        const std::filesystem::path base = own ? own : std::filesystem::temp_directory_path();
        std::string pattern = (base / "log-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        dir_ = pattern;
        kovplatform::set_state_dir(dir_);
        kov_debug_level = 5;
        kov_log_writer_run = 1;
        writer_ = std::thread(kov_log_writer_thread, &kov_log_writer_run);
        pthread_setname_np(writer_.native_handle(), "log-writer");  // for profilers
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
    // CPU time of the writer thread so far.
    double writer_cpu_ns() {
        clockid_t clock;
        if (pthread_getcpuclockid(writer_.native_handle(), &clock) != 0)
            return 0;
        return cpu_ns(clock);
    }

private:
    std::string dir_;
    std::thread writer_;
};

LogBenchEnvironment& environment() {
    static LogBenchEnvironment env;
    return env;
}

// Until the writer has written every line: the ring is empty and its drain
// is over (kov_log_drain waits for a drain in progress).
void wait_until_written() {
    while (kov_log_pending_lines() != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    kov_log_drain();
}

// Keeps room for the next batch, so no line of it is dropped: the logger
// outruns the file here, as a busy thread would.
void wait_for_room() {
    while (kov_log_pending_lines() > kRingCapacity - kLinesPerBatch)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Lines logged without a pause, as fast as the ring takes them. The log's
// CPU is the whole process's CPU over the run, less the benchmark thread's
// own CPU for the reference lines and for its waits (sleeps, so that they
// cost little). The reference's CPU is that of the thread calling fprintf,
// which does all of its work.
void BM_BufferedLineVsFprintf(benchmark::State& state) {
    LogBenchEnvironment& env = environment();
    std::string reference_path = env.dir() + "/reference.log";
    FILE* reference = fopen(reference_path.c_str(), "w");
    if (!reference) {
        state.SkipWithError("cannot open the reference file");
        return;
    }
    // The reference writes the very text of a buffered line: thread, time
    // stamp of the real clock, level and source line, message.
    const unsigned tid = static_cast<unsigned>(gettid());
    ReferenceClock clock;

    double caller_cpu = 0;
    double fprintf_cpu = 0;
    double waiting_cpu = 0;
    double wait_ns = 0;
    unsigned sequence = 0;
    wait_until_written();
    const double start = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
    const double writer_start = env.writer_cpu_ns();
    for (auto _ : state) {
        const double caller_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (unsigned i = 0; i < kLinesPerBatch; ++i, ++sequence)
            kov_log_printf(1, KOV_LEVEL_INFO, __FILE__, 123, __func__,
                           "Received packet %u from %s, length %d, flags 0x%x\n", sequence, "192.0.2.10", 1400,
                           0x12u);
        const double caller_end = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        for (unsigned i = 0; i < kLinesPerBatch; ++i, ++sequence)
        {
            const ReferenceClock::Now now = clock.now();
            const tm& t = *now.local;
            fprintf(reference,
                    "(T%u) %02d/%02d/%02d %02d:%02d:%02d:%03d %s(%4d): Received packet %u from %s, length %d, "
                    "flags 0x%x\n",
                    tid, t.tm_mon + 1, t.tm_mday, t.tm_year - 100, t.tm_hour, t.tm_min, t.tm_sec, now.millis, "Info ",
                    123, sequence, "192.0.2.10", 1400, 0x12u);
        }
        // A small reference file (the log file rotates at 5 MiB on its own).
        if (ftell(reference) > (8 << 20)) {
            fflush(reference);
            rewind(reference);
            if (ftruncate(fileno(reference), 0) != 0)
                state.SkipWithError("cannot truncate the reference file");
        }
        const double truncate_end = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        const auto wait_start = Clock::now();
        wait_for_room();
        const auto wait_end = Clock::now();
        const double wait_cpu_end = cpu_ns(CLOCK_THREAD_CPUTIME_ID);

        caller_cpu += caller_end - caller_start;
        fprintf_cpu += truncate_end - caller_end;
        waiting_cpu += wait_cpu_end - truncate_end;
        wait_ns += std::chrono::duration<double, std::nano>(wait_end - wait_start).count();
        state.SetIterationTime((caller_end - caller_start) / 1e9);
    }
    const auto final_wait_start = Clock::now();
    const double final_wait_cpu_start = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
    wait_until_written();
    waiting_cpu += cpu_ns(CLOCK_THREAD_CPUTIME_ID) - final_wait_cpu_start;
    wait_ns += std::chrono::duration<double, std::nano>(Clock::now() - final_wait_start).count();
    const double log_cpu = cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - start - fprintf_cpu - waiting_cpu;
    const double writer_cpu = env.writer_cpu_ns() - writer_start;
    fclose(reference);

    double lines = static_cast<double>(state.iterations()) * kLinesPerBatch;
    state.counters["log_cpu_ns_per_line"] = log_cpu / lines;
    state.counters["log_caller_cpu_ns_per_line"] = caller_cpu / lines;
    state.counters["log_writer_cpu_ns_per_line"] = writer_cpu / lines;
    state.counters["fprintf_cpu_ns_per_line"] = fprintf_cpu / lines;
    state.counters["ratio_log_to_fprintf"] = fprintf_cpu > 0 ? log_cpu / fprintf_cpu : 0;
    state.counters["ratio_caller_to_fprintf"] = fprintf_cpu > 0 ? caller_cpu / fprintf_cpu : 0;
    state.counters["wait_for_room_ns_per_line"] = wait_ns / lines;
    state.SetItemsProcessed(static_cast<int64_t>(lines));
}
BENCHMARK(BM_BufferedLineVsFprintf)->UseManualTime();

}  // namespace
