/*
 * Formats printf-style gateway events into a string as long as the text needs, then hands it to
 * the host's event log.
 */
#include "gateway/kov_gateway_host.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "gateway/kov_gateway_record_host.h"

namespace {

std::string format_line(const char* format, va_list args) {
    // Measuring uses up a va_list, so it runs on a copy and args stays fresh for the writing call.
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (length > 0) {
        // For "abc" length is 3: four bytes make room for the terminator, and the second resize
        // trims it off.
        line.resize(static_cast<size_t>(length) + 1);
        vsnprintf(line.data(), line.size(), format, args);
        line.resize(static_cast<size_t>(length));
    }
    return line;
}

}  // namespace

void kov_log_gateway_event(IKovGatewayHost& host, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = format_line(format, args);
    va_end(args);
    host.LogGatewayEventInfo(line.c_str());
}

void kov_log_gateway_event_error(IKovGatewayRecordHost& host, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string line = format_line(format, args);
    va_end(args);
    host.LogGatewayEventError(line.c_str());
}
