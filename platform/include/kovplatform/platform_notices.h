#pragma once
// What the layer did on its own that an administrator should learn of (a
// file of another user moved out of the state directory's way, a damaged
// one kept aside). Each notice is one line of text; the plug-in hands them
// to its log and, through the channel of its connect, to the user; a
// program without a handler gets them on standard error.
#include <string_view>

namespace kovplatform {

using NoticeHandler = void (*)(std::string_view line);

// Installs the handler (null: standard error again).
void set_notice_handler(NoticeHandler handler);

// Passes one line to the handler.
void platform_notice(std::string_view line);

}  // namespace kovplatform
