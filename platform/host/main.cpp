// tirnel-host: plays the operating system's VPN framework for the plug-in.
#include <cstdio>
#include <string>
#include <vector>

#include "host_options.h"
#include "host_session.h"
#include "kovplatform/printable_text.h"

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    HostOptionsResult parsed = parse_host_options(arguments);
    if (!parsed.options) {
        std::fprintf(stderr, "tirnel-host: %s\n", kovplatform::printable_text(parsed.error).c_str());
        return kExitUsage;
    }
    if (parsed.options->help) {
        std::fputs(kHostUsage, stdout);
        return kExitDisconnected;
    }
    return run_host_session(*parsed.options);
}
