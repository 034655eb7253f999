#pragma once
// One run of "tirnel-host connect": the channel, the plug-in taken from the
// background task, the packet loop, and the connect and disconnect calls on
// the host's own threads.
#include <string>

#include "host_options.h"

// Runs the connection until it fails or the user interrupts it (SIGINT,
// SIGTERM). The signals are handled through a self-pipe. Returns the exit
// status; failures are reported on standard error in one line.
int run_host_session(const HostOptions& options);
