#pragma once
// Thrown by a channel's packet calls when its virtual interface no longer
// exists (deleted under the channel, or its device refuses every call): the
// packet loop then ends the session with the message.
#include <string>

#include "kovplatform/platform_error.h"

namespace kovplatform {

class InterfaceGone : public PlatformError {
public:
    explicit InterfaceGone(const std::string& interface_name)
        : PlatformError(0x80070037u, "interface " + interface_name + " went away") {}
};

}  // namespace kovplatform
