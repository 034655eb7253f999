#pragma once
// The one exception type of the platform layer. Call sites into the layer
// catch it and log the operation, the code in hexadecimal and the message.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kovplatform {

class PlatformError : public std::runtime_error {
public:
    PlatformError(uint32_t code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    uint32_t code() const noexcept { return code_; }

private:
    uint32_t code_;
};

// Codes in the style the client logs ("error 0x%X").
inline constexpr uint32_t kErrorFail = 0x80004005u;          // unspecified failure
inline constexpr uint32_t kErrorNotFound = 0x80070002u;      // file or item not found
inline constexpr uint32_t kErrorAccessDenied = 0x80070005u;  // permission refused
inline constexpr uint32_t kErrorOutOfMemory = 0x8007000Eu;
inline constexpr uint32_t kErrorInvalidArg = 0x80070057u;
inline constexpr uint32_t kErrorNotSupported = 0x80070032u;
inline constexpr uint32_t kErrorMoreData = 0x800700EAu;     // a datagram longer than the buffer

// Throws PlatformError for the current errno, naming the operation.
[[noreturn]] void throw_errno(const std::string& operation);

}  // namespace kovplatform
