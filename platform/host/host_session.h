#pragma once
// One run of "tirnel-host connect": the channel, the plug-in taken from the
// background task, the packet loop, and the connect and disconnect calls on
// the host's own threads.
#include <string>

#include "host_options.h"

// Reads the profile and the prompt script, checks the state directory, then
// runs the connection until it fails or the user interrupts it (SIGINT,
// SIGTERM; from the first read on, through a self-pipe). Returns one of the
// HostExit statuses; every failure is reported on standard error in one line.
int run_host_session(const HostOptions& options);
