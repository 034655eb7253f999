#pragma once
// The files the host reads before it loads the plug-in (the profile and the
// prompt script) and the state directory it hands over. Every failure comes
// back with its reason, ready for one line on standard error.
#include <cstddef>
#include <string>

struct InputFile {
    enum class Outcome { Read, Refused, Interrupted };
    Outcome outcome = Outcome::Refused;
    std::string text;    // Read: the whole file
    std::string reason;  // Refused: why, e.g. "is a directory"
};

// Reads the whole file (a regular file, a FIFO or a terminal) of at most
// limit bytes. The wait for data, or for a writer of a FIFO, ends as soon as
// interrupt_fd becomes readable (the host's signal pipe; -1 for none).
InputFile read_input_file(const std::string& path, size_t limit, int interrupt_fd);

struct StateDirCheck {
    std::string path;    // the state directory the plug-in will use
    std::string reason;  // empty when it can be used
};

// Whether the state directory can be used: it exists or can be created, is
// a directory, and a file can be made in it.
StateDirCheck check_state_dir();
