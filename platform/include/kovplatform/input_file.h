#pragma once
// Reading a whole small input file (a profile, a prompt script) that may be a
// regular file, a FIFO or a terminal, with the reason when it cannot be read
// and a way to end a wait for data from outside (a signal's self-pipe).
#include <cstddef>
#include <string>

namespace kovplatform {

struct InputFile {
    enum class Outcome { Read, Refused, Interrupted };
    Outcome outcome = Outcome::Refused;
    std::string text;    // Read: the whole file
    std::string reason;  // Refused: why, e.g. "it is a directory, not a file"
};

// Reads the whole file of at most limit bytes. The wait for data, or for a
// writer of a FIFO, ends as soon as interrupt_fd becomes readable (-1: no
// such descriptor; the wait then lasts until the writer is done).
InputFile read_input_file(const std::string& path, size_t limit, int interrupt_fd = -1);

}  // namespace kovplatform
