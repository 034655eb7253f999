/*
 * Checks a proxy script, URL and host, joins them into the evaluator's input and runs the
 * evaluator on it; separately, picks the first usable entry from an answer. Bad input or an
 * evaluator that cannot be found ends in a failure text before any process is started. The two
 * steps are independent: the caller passes the answer of the first to the second.
 */
#include "kovplatform/pac_script.h"

#include <algorithm>
#include <cctype>

#include "pac_evaluator_process.h"
#include "pac_evaluator_protocol.h"
#include "kovplatform/ascii_text.h"

namespace kovplatform {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

// Splits "host:port" or "[address]:port" and returns nothing for any other form.
std::optional<PacChoice> proxy_entry(std::string_view where) {
    std::string_view host;
    std::string_view port;
    if (!where.empty() && where.front() == '[') {
        size_t close = where.find(']');
        // "[::1]:8080" gives the host "::1" and the port "8080". When nothing follows the bracket,
        // substr yields an empty text, which fails the comparison too.
        if (close == std::string_view::npos || where.substr(close + 1, 1) != ":")
            return std::nullopt;
        host = where.substr(1, close - 1);
        port = where.substr(close + 2);
    } else {
        size_t colon = where.rfind(':');
        // More than one colon without brackets is refused, since "::1:80" does not tell where the
        // address ends.
        if (colon == std::string_view::npos || where.find(':') != colon)
            return std::nullopt;
        host = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
    // Five digits at most keep the value below 100000, so the sum cannot overflow before the range
    // check.
    if (host.empty() || port.empty() || port.size() > 5)
        return std::nullopt;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '_'))
            return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return std::nullopt;
    return PacChoice{false, std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace

PacEvaluation pac_find_proxy(std::string_view script, const std::string& url, const std::string& host,
                             const PacEvaluationOptions& options) {
    PacEvaluation result;
    if (script.empty() || script.size() > kMaxPacScriptBytes || script.find('\0') != std::string_view::npos) {
        result.failure = script.empty() ? "the script is empty"
                         : script.size() > kMaxPacScriptBytes ? "the script is too large"
                                                               : "the script holds a NUL";
        return result;
    }
    // A line feed in the URL or host would shift the lines of the input and let part of one be
    // read as the next.
    if (!pac_evaluator::is_input_line(url, pac_evaluator::kMaxUrlBytes) ||
        !pac_evaluator::is_input_line(host, pac_evaluator::kMaxHostBytes)) {
        result.failure = "the URL or host is empty, too long or holds a control character";
        return result;
    }
    std::string searched;
    const std::string program = detail::find_pac_evaluator(&searched);
    if (program.empty()) {
        result.failure = std::string("the evaluator ") + pac_evaluator::kProgramName + " is not in " + searched;
        return result;
    }
    std::string input;
    input.reserve(url.size() + host.size() + script.size() + 2);
    // The script goes last because it may hold line feeds itself; the first two mark where it
    // begins.
    input.append(url).append(1, '\n').append(host).append(1, '\n').append(script);
    return detail::run_pac_evaluator(program, input, options);
}

// Entries of other kinds or with a malformed address are skipped: "SOCKS a:1; PROXY b; PROXY
// c:8080" gives c and 8080. Nothing is returned when no entry is usable.
std::optional<PacChoice> pac_first_choice(std::string_view answer) {
    while (!answer.empty()) {
        size_t end = answer.find(';');
        std::string_view entry = trim(answer.substr(0, end));
        // Done before the entry is judged, so each path through the loop moves on; entry still
        // views the same text.
        answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
        size_t blank = entry.find_first_of(" \t");
        std::string_view kind = entry.substr(0, blank);
        std::string_view where = blank == std::string_view::npos ? std::string_view() : trim(entry.substr(blank));
        if (equal_ignoring_case(kind, "DIRECT") && where.empty())
            return PacChoice{};
        if (equal_ignoring_case(kind, "PROXY") || equal_ignoring_case(kind, "HTTP"))
            if (std::optional<PacChoice> choice = proxy_entry(where))
                return choice;
    }
    return std::nullopt;
}

}  // namespace kovplatform
