#include "host_lines.h"

#include <unistd.h>

#include "kovplatform/prompt_line.h"

void say_printable_line(const std::string& line) {
    kovplatform::write_lines(STDERR_FILENO, "tirnel-host: " + line + "\n");
}
