#pragma once
// Helpers for tests of the diagnostic log: a private state directory for the
// whole test program (the local folder is looked up once per process), a
// switch that makes the log file unopenable, and a writer thread run for the
// length of a scope.
#include <chrono>
#include <filesystem>
#include <regex.h>
#include <string>
#include <thread>
#include <vector>

#include "kov_log.h"
#include "kov_log_rotation.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"

namespace kovtest {

// The state directory of this test program; fixed on first use, before
// anything looks up the local folder.
inline const TempDir& log_state_dir() {
    static TempDir dir;
    static bool set = (kovplatform::set_state_dir(dir.path()), true);
    (void)set;
    return dir;
}

// Empties "DiagOutputDir" and the ring; call with no writer running.
inline void reset_log() {
    log_state_dir();
    std::filesystem::remove_all(kov_log_folder_path());
    kov_log_reset_for_tests();
}

// A regular file named "DiagOutputDir" makes every open of the log fail, as
// root too; removing it lets the next open create the folder again.
inline void block_log_file(bool blocked) {
    std::filesystem::remove_all(kov_log_folder_path());
    if (blocked)
        write_file(kov_log_folder_path(), "not a folder");
}

inline std::string read_log() { return read_file(kov_log_file_path()); }

// Whole-text match of a POSIX extended regular expression; groups receives
// the parenthesised sub-matches.
inline bool full_match(const std::string& text, const std::string& pattern,
                       std::vector<std::string>* groups = nullptr) {
    regex_t re;
    if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) != 0)
        return false;
    regmatch_t m[10];
    bool ok = regexec(&re, text.c_str(), 10, m, 0) == 0;
    if (ok && groups) {
        groups->clear();
        for (size_t i = 2; i < 10 && m[i].rm_so >= 0; ++i)
            groups->push_back(text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
    }
    regfree(&re);
    return ok;
}

// The time stamp of a line: month/day/year hour:minute:second:millisecond.
inline const std::string kLogStamp = "[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3}";

// Waits for cond (see wait_until).
template <typename Cond>
bool eventually(Cond cond) {
    return wait_until(cond);
}

// Runs kov_log_writer_thread from construction (returns once the writer has
// taken over) to stop() or destruction.
class LogWriter {
public:
    LogWriter() {
        kov_log_writer_run = 1;
        thread_ = std::thread(kov_log_writer_thread, &kov_log_writer_run);
        eventually([] { return kov_log_writer_is_running() != 0; });
    }
    ~LogWriter() { stop(); }
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void stop() {
        if (!thread_.joinable())
            return;
        kov_log_writer_run = 0;
        kov_log_writer_wake();
        thread_.join();
        kov_log_writer_run = 1;  // its value when the module loads
    }

private:
    std::thread thread_;
};

}  // namespace kovtest
