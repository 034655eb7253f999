#pragma once
// Standard Base64 (RFC 4648, with '=' padding) for the settings files.
#include <optional>
#include <string>
#include <string_view>

namespace kovplatform::detail {

std::string base64_encode(std::string_view bytes);

// nullopt for any character outside the alphabet, bad padding or a length
// that is not a multiple of 4.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kovplatform::detail
