#include "kovplatform/pac_script.h"

#include <pacparser.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cctype>
#include <cstring>
#include <fcntl.h>

#include "unique_fd.h"

namespace kovplatform {
namespace {

constexpr size_t kMaxAnswer = 4096;

// pacparser writes its errors to standard error unless told otherwise.
int quiet(const char*, va_list) {
    return 0;
}

// In the child: evaluates and writes the answer to fd; never returns.
[[noreturn]] void evaluate_in_child(const std::string& script, const std::string& url, const std::string& host, int fd) {
    pacparser_set_error_printer(quiet);
    const char* answer = nullptr;
    if (pacparser_init() && pacparser_parse_pac_string(script.c_str()))
        answer = pacparser_find_proxy(url.c_str(), host.c_str());
    if (!answer)
        _exit(1);
    size_t length = std::min(std::strlen(answer), kMaxAnswer);
    while (length > 0) {
        ssize_t n = write(fd, answer, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(1);
        answer += n;
        length -= static_cast<size_t>(n);
    }
    _exit(0);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equal_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}

std::optional<PacChoice> proxy_entry(std::string_view where) {
    std::string_view host;
    std::string_view port;
    if (!where.empty() && where.front() == '[') {
        size_t close = where.find(']');
        if (close == std::string_view::npos || where.substr(close + 1, 1) != ":")
            return std::nullopt;
        host = where.substr(1, close - 1);
        port = where.substr(close + 2);
    } else {
        size_t colon = where.rfind(':');
        if (colon == std::string_view::npos || where.find(':') != colon)
            return std::nullopt;
        host = where.substr(0, colon);
        port = where.substr(colon + 1);
    }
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

std::optional<std::string> pac_find_proxy(std::string_view script, const std::string& url, const std::string& host,
                                          std::chrono::milliseconds timeout) {
    if (script.empty() || script.size() > kMaxPacScriptBytes || script.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string text(script);  // everything the child needs, made before the fork
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    detail::UniqueFd reader(fds[0]);
    detail::UniqueFd writer(fds[1]);
    pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0)
        evaluate_in_child(text, url, host, writer.get());
    writer.close();
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    while (!ended) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd probe{reader.get(), POLLIN, 0};
        int ready = poll(&probe, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            continue;
        char chunk[512];
        ssize_t n = read(reader.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ended = true;
        else if (answer.size() < kMaxAnswer)
            answer.append(chunk, static_cast<size_t>(std::min<size_t>(n, kMaxAnswer - answer.size())));
    }
    if (!ended)
        kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || answer.empty())
        return std::nullopt;
    return answer;
}

std::optional<PacChoice> pac_first_choice(std::string_view answer) {
    while (!answer.empty()) {
        size_t end = answer.find(';');
        std::string_view entry = trim(answer.substr(0, end));
        answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
        size_t blank = entry.find_first_of(" \t");
        std::string_view kind = entry.substr(0, blank);
        std::string_view where = blank == std::string_view::npos ? std::string_view() : trim(entry.substr(blank));
        if (equal_nocase(kind, "DIRECT") && where.empty())
            return PacChoice{};
        if (equal_nocase(kind, "PROXY") || equal_nocase(kind, "HTTP"))
            if (std::optional<PacChoice> choice = proxy_entry(where))
                return choice;
    }
    return std::nullopt;
}

}  // namespace kovplatform
