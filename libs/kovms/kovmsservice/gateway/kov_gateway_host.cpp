#include "gateway/kov_gateway_host.h"

#include <cstdarg>
#include <cstdio>
#include <string>

void kov_log_gateway_event(IKovGatewayHost& host, const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int length = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string line;
    if (length > 0) {
        line.resize(static_cast<size_t>(length) + 1);
        vsnprintf(line.data(), line.size(), format, args);
        line.resize(static_cast<size_t>(length));
    }
    va_end(args);
    host.LogGatewayEventInfo(line.c_str());
}
