/*
 * Reads a descriptor to its end into one bounded buffer, then cuts that text into URL, host and
 * script. The two lines are taken off the front in order, and whatever remains is the script. A
 * read error, or a part that is missing or too large, yields nullopt rather than a partial result.
 */
#include "pac_input.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "pac_evaluator_protocol.h"

namespace pac_evaluator {
namespace {

using namespace kovplatform::pac_evaluator;

// The 2 is for the newlines that end the URL and the host.
constexpr size_t kMaxInputBytes = kMaxUrlBytes + kMaxHostBytes + kMaxScriptBytes + 2;

// The next line (without its newline), taken off the text; nullopt when it
// is not an input line (is_input_line).
std::optional<std::string> take_line(std::string_view& text, size_t max) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos || !is_input_line(text.substr(0, end), max))
        return std::nullopt;
    std::string line(text.substr(0, end));
    text.remove_prefix(end + 1);
    return line;
}

}  // namespace

std::optional<PacInput> read_pac_input(int fd) {
    std::string text;
    char chunk[16 * 1024];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        // text never exceeds the limit, so the subtraction cannot wrap; checking before the append
        // keeps it so.
        if (static_cast<size_t>(got) > kMaxInputBytes - text.size())
            return std::nullopt;
        text.append(chunk, static_cast<size_t>(got));
    }
    std::string_view rest(text);
    PacInput input;
    std::optional<std::string> url = take_line(rest, kMaxUrlBytes);
    std::optional<std::string> host = url ? take_line(rest, kMaxHostBytes) : std::nullopt;
    // The overall limit alone would let a short URL leave room for an oversized script. A NUL is
    // refused because main passes the script on as a C string, which would end there.
    if (!url || !host || rest.empty() || rest.size() > kMaxScriptBytes ||
        rest.find('\0') != std::string_view::npos)
        return std::nullopt;
    input.url = std::move(*url);
    input.host = std::move(*host);
    input.script.assign(rest);
    return input;
}

}  // namespace pac_evaluator
