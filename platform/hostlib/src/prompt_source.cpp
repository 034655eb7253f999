#include "kovplatform/prompt_source.h"

#include "kovplatform/input_file.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/prompt_line.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace kovplatform {
namespace {

constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxAnswers = 4096;
constexpr size_t kMaxScriptBytes = kMaxLine * kMaxAnswers;

[[noreturn]] void throw_cancelled(const std::string& why) {
    throw PlatformError(kErrorCancelled, why);
}

[[noreturn]] void unanswerable(const std::string& why) {
    throw PlatformError(kErrorNoPromptAnswer, why);
}

// Why nobody answers a prompt whose input is not a terminal: a user name
// and password can come from the profile instead; anything else (a
// certificate to confirm, a code, a new password) only from a prompt
// script.
constexpr char kNoTerminal[] = "there is no terminal to ask (give it in the profile or with --prompts)";
constexpr char kNoTerminalToChoose[] = "there is no terminal to ask (answer it with --prompts)";

// Whether the profile could answer the prompt: it asks for a user name and
// one password, nothing else.
bool profile_could_answer(std::span<const PromptElement> elements) {
    size_t shown = 0;
    size_t hidden = 0;
    for (const PromptElement& element : elements) {
        if (const auto* input = std::get_if<PromptTextInput>(&element))
            ++(input->is_text_hidden ? hidden : shown);
        else if (!std::holds_alternative<PromptText>(element))
            return false;
    }
    return shown == 1 && hidden == 1;
}

// Turns terminal echo off for its scope when fd is a terminal.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (isatty(fd_) && tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            active_ = tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active_)
            tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return active_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

// Writes the texts of a prompt that asks for a sign-in result to fd (-1:
// nowhere): the user needs them to sign in.
void show_sign_in_texts(std::span<PromptElement> elements, int fd) {
    if (fd < 0)
        return;
    bool sign_in = false;
    for (const PromptElement& element : elements)
        if (const auto* input = std::get_if<PromptTextInput>(&element); input && input->sign_in_result)
            sign_in = true;
    if (!sign_in)
        return;
    std::string out;
    for (const PromptElement& element : elements)
        if (const auto* text = std::get_if<PromptText>(&element))
            out += (text->display_name.empty() ? "" : printable_text(text->display_name) + " ") +
                   prompt_display_text(text->text) + "\n";
    write_lines(fd, out);
}

}  // namespace

std::string prompt_display_text(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        size_t end = text.find_first_of("\r\n");
        out += printable_text(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        out += '\n';
        size_t skip = text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
        text.remove_prefix(end + skip);
    }
    return out;
}

void TerminalPromptSource::write_text(std::string_view text) {
    if (!write_lines(out_fd_, text))
        throw_errno("write prompt");
}

void TerminalPromptSource::throw_if_cancelled() {
    if (cancel_fd_ < 0)
        return;
    pollfd probe{cancel_fd_, POLLIN, 0};
    if (poll(&probe, 1, 0) == 1 && probe.revents)
        throw_cancelled("prompt cancelled: interrupted");
}

bool TerminalPromptSource::wait_for_input() {
    for (;;) {
        pollfd fds[2] = {{in_fd_, POLLIN, 0}, {cancel_fd_, POLLIN, 0}};
        int wait_ms = -1;
        if (deadline_) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60 * 60 * 1000));
        }
        int ready = poll(fds, cancel_fd_ >= 0 ? 2 : 1, wait_ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw_errno("wait for prompt answer");
        if (ready == 0) {
            if (deadline_ && std::chrono::steady_clock::now() >= *deadline_)
                throw PlatformError(kErrorPromptTimeout, "prompt timed out: no answer");
            continue;
        }
        if (cancel_fd_ >= 0 && fds[1].revents)
            throw_cancelled("prompt cancelled: interrupted");
        if (fds[0].revents & POLLNVAL)
            return false;  // no input at all
        if (fds[0].revents)
            return true;  // input, or a hang-up that the read reports
    }
}

// One line without its end; false at end of input (or when the terminal
// went away). Reads a byte at a time so nothing after the line is taken from
// a shared descriptor.
bool TerminalPromptSource::read_line(std::string& line) {
    line.clear();
    for (;;) {
        if (!wait_for_input())
            return false;
        char c;
        ssize_t n = ::read(in_fd_, &c, 1);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            if (errno == EIO)
                return false;  // the terminal hung up
            throw_errno("read prompt answer");
        }
        if (n == 0)
            return false;
        if (c == '\n')
            break;
        if (line.size() >= kMaxLine)
            continue;  // an overlong answer is cut, the rest of the line dropped
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

void TerminalPromptSource::end_of_input(const char* nobody_to_ask) {
    // End of input at a terminal is the user's; anywhere else nobody is
    // there to answer.
    if (isatty(in_fd_))
        throw_cancelled("prompt cancelled: end of input");
    unanswerable(nobody_to_ask);
}

void TerminalPromptSource::ask(std::string_view label, bool echo_off, std::string& line, const char* nobody_to_ask) {
    if (!write_label(out_fd_, label))
        throw_errno("write prompt");
    // However the read ends (an answer, the end of the input, a failed
    // read, the time-out, a cancel), the label's line ends with it.
    struct EndLine {
        int fd;
        ~EndLine() { end_open_line(fd); }
    } end_line{out_fd_};
    if (!read_line(line))
        end_of_input(nobody_to_ask);
    // A terminal that echoes showed the answer's line end; an answer that
    // came from elsewhere, or hidden, shows none.
    if (isatty(in_fd_) && !echo_off)
        answer_line_ended(out_fd_);
}

void TerminalPromptSource::answer(std::span<PromptElement> elements) {
    std::lock_guard guard(lock_);
    answer_locked(elements);
}

void TerminalPromptSource::answer_within(std::span<PromptElement> elements, std::chrono::milliseconds timeout) {
    // The time runs from when the prompt is shown, not while another waits.
    std::lock_guard guard(lock_);
    struct Clear {
        Deadline& slot;
        ~Clear() { slot.reset(); }
    } clear{deadline_};
    if (timeout > kNoPromptTimeout)
        deadline_ = std::chrono::steady_clock::now() + timeout;
    answer_locked(elements);
}

void TerminalPromptSource::answer_locked(std::span<PromptElement> elements) {
    throw_if_cancelled();
    write_text("\n");
    std::string line;
    for (PromptElement& element : elements) {
        if (auto* text = std::get_if<PromptText>(&element)) {
            std::string out = text->display_name.empty() ? "" : printable_text(text->display_name) + " ";
            std::string shown = prompt_display_text(text->text);
            out += text->emphasized ? "** " + shown + " **" : shown;
            write_text(out + "\n");
        } else if (auto* input = std::get_if<PromptTextInput>(&element)) {
            std::string label = input->display_name.empty() ? "Answer" : printable_text(input->display_name);
            if (!input->placeholder_text.empty())
                label += " [" + printable_text(input->placeholder_text) + "]";
            // Echo goes off before the label shows: it drops what was
            // typed before (as a password prompt does), never what is
            // typed once the label asks for it. A name that ends in a
            // colon already gets no second one.
            EchoOff echo_off(input->is_text_hidden ? in_fd_ : -1);
            ask(label + (label.ends_with(':') ? " " : ": "), echo_off.active(), line,
                profile_could_answer(elements) ? kNoTerminal : kNoTerminalToChoose);
            input->text = line;
        } else if (auto* selector = std::get_if<PromptOptionSelector>(&element)) {
            if (!selector->display_name.empty())
                write_text(printable_text(selector->display_name) + "\n");
            for (size_t i = 0; i < selector->options.size(); ++i)
                write_text("  " + std::to_string(i + 1) + ") " + printable_text(selector->options[i]) + "\n");
            for (;;) {
                ask("Choose 1-" + std::to_string(selector->options.size()) + " (. to cancel): ", false, line,
                    kNoTerminalToChoose);
                if (line == ".")
                    throw_cancelled("prompt cancelled");
                int choice = 0;
                auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), choice);
                if (ec == std::errc() && end == line.data() + line.size() && choice >= 1 &&
                    static_cast<size_t>(choice) <= selector->options.size()) {
                    selector->selected_index = choice - 1;
                    break;
                }
            }
        }
    }
}

std::shared_ptr<ScriptedPromptSource> ScriptedPromptSource::from_text(std::string_view script) {
    if (script.size() > kMaxScriptBytes)
        throw PlatformError(kErrorInvalidArg, "prompt script is too large");
    std::shared_ptr<ScriptedPromptSource> source(new ScriptedPromptSource());
    size_t line_number = 0;
    while (!script.empty()) {
        size_t end = script.find('\n');
        std::string_view line = script.substr(0, end);
        script.remove_prefix(end == std::string_view::npos ? script.size() : end + 1);
        ++line_number;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        auto fail = [&](const std::string& why) {
            throw PlatformError(kErrorInvalidArg,
                                "prompt script line " + std::to_string(line_number) + ": " + why);
        };
        if (line.size() > kMaxLine)
            fail("line too long");
        if (line.empty() || line.front() == '#')
            continue;
        if (source->answers_.size() >= kMaxAnswers)
            fail("too many answers");
        std::string_view word = line.substr(0, line.find(' '));
        std::string_view rest =
            word.size() < line.size() ? line.substr(word.size() + 1) : std::string_view();
        Answer answer{};
        if (word == "text") {
            answer.kind = Answer::Kind::Text;
            answer.text = std::string(rest);
        } else if (word == "select") {
            answer.kind = Answer::Kind::Select;
            auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), answer.index);
            if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size() ||
                answer.index < 0)
                fail("select needs a decimal index");
        } else if (word == "sso") {
            answer.kind = Answer::Kind::SignIn;
            answer.text = std::string(rest);
        } else if (word == "cancel") {
            if (!rest.empty())
                fail("cancel takes no value");
            answer.kind = Answer::Kind::Cancel;
        } else {
            fail("unknown answer kind (text, select, sso or cancel expected)");
        }
        source->answers_.push_back(std::move(answer));
    }
    return source;
}

std::shared_ptr<ScriptedPromptSource> ScriptedPromptSource::from_file(const std::string& path) {
    InputFile file = read_input_file(path, kMaxScriptBytes);
    if (file.outcome != InputFile::Outcome::Read)
        throw PlatformError(kErrorNotFound, "prompt script " + path + ": " + file.reason);
    return from_text(file.text);
}

void ScriptedPromptSource::answer(std::span<PromptElement> elements) {
    std::lock_guard guard(lock_);
    ++prompts_shown_;
    show_sign_in_texts(elements, out_fd_);
    for (PromptElement& element : elements) {
        if (std::holds_alternative<PromptText>(element))
            continue;
        if (answers_.empty())
            unanswerable("the prompt script has no answer left");
        Answer next = std::move(answers_.front());
        answers_.pop_front();
        if (next.kind == Answer::Kind::Cancel)
            throw_cancelled("prompt cancelled by script");
        if (auto* input = std::get_if<PromptTextInput>(&element)) {
            const Answer::Kind wanted = input->sign_in_result ? Answer::Kind::SignIn : Answer::Kind::Text;
            if (next.kind != wanted)
                throw_cancelled(input->sign_in_result ? "prompt script gives no sso answer for a sign-in result"
                                                 : "prompt script gives no text answer for a text input");
            input->text = std::move(next.text);
        } else if (auto* selector = std::get_if<PromptOptionSelector>(&element)) {
            if (next.kind != Answer::Kind::Select)
                throw_cancelled("prompt script gives a text for an option selector");
            selector->selected_index = next.index;
        }
    }
}

size_t ScriptedPromptSource::remaining() const {
    std::lock_guard guard(lock_);
    return answers_.size();
}

size_t ScriptedPromptSource::prompts_shown() const {
    std::lock_guard guard(lock_);
    return prompts_shown_;
}

}  // namespace kovplatform
