// Gateway answers read in pieces (the first byte chooses the piece size).
#include <cstddef>
#include <cstdint>

#include "kov_http_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t piece = data[0] % 64 + 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;
    KovHttpAnswer answer(4096);
    for (size_t at = 0; at < length; at += piece) {
        size_t n = length - at < piece ? length - at : piece;
        if (answer.Feed(text + at, n) == KovHttpAnswer::kError)
            break;
    }
    return 0;
}
