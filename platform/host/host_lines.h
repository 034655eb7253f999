#pragma once
// The host's own lines on standard error ("tirnel-host: ..."), which the
// terminal prompts share: a line said while a prompt's label waits for its
// answer starts on a line of its own (kovplatform/prompt_line.h).
#include <string>

// Says the line, whose outside text was made printable already.
void say_printable_line(const std::string& line);
