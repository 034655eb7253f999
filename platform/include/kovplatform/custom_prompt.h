#pragma once
// Custom prompt elements of the VPN channel. A prompt is a list of elements
// shown in order; the user's answers are written back into the input
// elements (TextInput::text, OptionSelector::selected_index).
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kovplatform {

// Cancelling a prompt (or the user closing it) fails the request with this code.
inline constexpr uint32_t kErrorCancelled = 0x800704C7u;
// A prompt that got no answer within its time-out fails with this code.
inline constexpr uint32_t kErrorPromptTimeout = 0x800705B4u;
// A prompt that nothing can answer (no terminal to ask, no scripted answer
// left) fails with this code; the error's text says why.
inline constexpr uint32_t kErrorNoPromptAnswer = 0x80070015u;
// No time-out: the prompt waits for its answer.
inline constexpr std::chrono::milliseconds kNoPromptTimeout{0};

struct PromptElementCommon {
    std::string display_name;  // the element's label
    bool compulsory = false;
    bool emphasized = false;
};

// A read-only text.
struct PromptText : PromptElementCommon {
    std::string text;
};

// An input field; text holds what the user entered after the prompt.
struct PromptTextInput : PromptElementCommon {
    std::string placeholder_text;
    bool is_text_hidden = false;  // a secret: not echoed, never logged
    std::string text;
    // The input takes what a sign-in in the user's browser gave (single
    // sign-on); a prompt script answers it with its "sso" kind.
    bool sign_in_result = false;
};

// A choice among options; selected_index is the user's pick (-1: none).
struct PromptOptionSelector : PromptElementCommon {
    std::vector<std::string> options;
    int selected_index = -1;
};

using PromptElement = std::variant<PromptText, PromptTextInput, PromptOptionSelector>;

// Who answers a channel's custom prompts (the host gives the channel one).
class PromptSource {
public:
    virtual ~PromptSource() = default;
    // Shows the elements in order and fills in the answers of the input
    // elements. Blocks until answered. Throws PlatformError with
    // kErrorCancelled when the user cancels, kErrorNoPromptAnswer when
    // nothing can answer, or another code on a failure.
    virtual void answer(std::span<PromptElement> elements) = 0;
    // The same, failing with kErrorPromptTimeout when no answer came within
    // the time-out (kNoPromptTimeout: none). An answerer that cannot wait
    // for a time answers as answer() does.
    virtual void answer_within(std::span<PromptElement> elements, std::chrono::milliseconds timeout) {
        (void)timeout;
        answer(elements);
    }
};

}  // namespace kovplatform
