#pragma once
// The host's own lines on standard error ("tirnel-host: ..."), which the
// terminal prompts share: a line said while a prompt's label waits for its
// answer starts on a line of its own (kovplatform/prompt_line.h). And the
// standard streams they and the prompts use, open from the start.
#include <string>

// Says the line, whose outside text was made printable already.
void say_printable_line(const std::string& line);

// A standard descriptor (input, output, error) that the caller left closed
// reads or writes /dev/null: else the first file the host opens takes its
// number, and a prompt would read from it, or a line go into it.
void open_closed_standard_streams();
