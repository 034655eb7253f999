#pragma once
// The host's own lines and its terminal prompts share one descriptor
// (standard error). A prompt's label waits for its answer on the line it
// starts, and that line stays open until the answer ends it: the user's
// Enter, as a terminal echoes it, or a line end the prompt writes (for an
// answer nothing echoed, or none at all). Whatever is written there while
// a label waits starts on a line of its own: every writer goes through
// here, and the open line is ended before a line is written.
#include <string_view>

namespace kovplatform {

// Writes text to fd whole (a write cut short goes on); false when a write
// failed (errno says why).
bool write_whole(int fd, std::string_view text);

// Writes whole lines (text ending in a line end) to fd, after ending a
// label's open line there; false when a write failed.
bool write_lines(int fd, std::string_view text);

// The label of a prompt, written to fd: its line stays open until
// answer_line_ended or end_open_line. false when the write failed.
bool write_label(int fd, std::string_view label);

// The label's line on fd was ended by the answer's own line end (a
// terminal echoed it): nothing more is written.
void answer_line_ended(int fd);

// Ends a label's open line on fd, if one is open (a write failure is left
// unsaid: the descriptor cannot take a line either).
void end_open_line(int fd);

}  // namespace kovplatform
