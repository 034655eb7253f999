// Feeds arbitrary bytes to the prompt answer script parser and answers a
// prompt from whatever it accepted.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kovplatform/platform_error.h"
#include "kovplatform/prompt_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        auto script = kovplatform::ScriptedPromptSource::from_text(
            std::string_view(reinterpret_cast<const char*>(data), size));
        std::vector<kovplatform::PromptElement> prompt{
            kovplatform::PromptTextInput{}, kovplatform::PromptOptionSelector{},
            kovplatform::PromptText{}, kovplatform::PromptTextInput{}};
        script->answer(prompt);
    } catch (const kovplatform::PlatformError&) {
    }
    return 0;
}
