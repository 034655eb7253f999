// tirnel-host: plays the operating system's VPN framework for the plug-in.
#include <cstdio>
#include <string>
#include <vector>

#include "host_lines.h"
#include "host_options.h"
#include "host_session.h"
#include "host_status_query.h"
#include "kovplatform/printable_text.h"
#include "kovplatform/resources.h"

// Turns the arguments into one exit code: refusals, help and version are answered here, before any
// command is looked at, and the rest is handed on.
int main(int argc, char** argv) {
    // Comes first because POSIX gives out the lowest free descriptor, so a file opened later could
    // otherwise become standard output.
    open_closed_standard_streams();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    HostOptionsResult parsed = parse_host_options(arguments);
    if (!parsed.options) {
        say_printable_line(kovplatform::printable_text(parsed.error));
        return kExitUsage;
    }
    if (parsed.options->help) {
        std::fputs(kHostUsage, stdout);
        return kExitDisconnected;
    }
    if (parsed.options->version) {
        std::printf("tirnel-host %s\n", kovplatform::resource_string("QvVersion").c_str());
        return kExitDisconnected;
    }
    // Every accepted command other than "status" falls through to the session.
    if (parsed.options->command == "status")
        return query_host_status(*parsed.options);
    return run_host_session(*parsed.options);
}
