#pragma once
// One run of "tirnel-host connect": the channel, the plug-in taken from the
// background task, the packet loop, and the connect and disconnect calls on
// the host's own threads.
#include <string>

#include "host_options.h"

// Reads the profile and the prompt script, checks and locks the state
// directory, then runs the connection until it fails or the user interrupts
// it (the stop signals of host_signals.h, heard from the first read on).
// Returns one of the HostExit statuses; every ending is reported on standard
// error in one line, and the terminal's settings are put back on every way
// out.
int run_host_session(const HostOptions& options);
