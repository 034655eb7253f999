// Rule and route messages of any shape, as a netlink answer would hand
// them over: each is read or refused with a reason, never read past, and
// what is read can be written out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "route_message.h"
#include "rule_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> message(data, size);
    if (const std::optional<kovplatform::detail::TableRule> rule = kovplatform::detail::parse_rule_message(message))
        if (rule->unreadable.empty() && rule->text().empty())
            abort();
    if (const std::optional<kovplatform::detail::TableRoute> route = kovplatform::detail::parse_route_message(message))
        if (route->unreadable.empty() && route->text().empty())
            abort();
    return 0;
}
