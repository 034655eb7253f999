#pragma once
// "tirnel-host status [--state-dir DIR]": the status line of the host that
// runs with the state directory, printed on standard output. It first
// checks that a host holds the directory's lock (a lock it can take itself
// means none runs), then asks that host through its status socket
// (host_status_socket.h); it never signals a process, so a process id left
// in a file can never send a signal to an unrelated process.
#include "host_options.h"

// Exit status: 0 the line was printed; 1 no host runs with the state
// directory, or it did not answer; 3 the state directory cannot be used (a
// missing one is named, never created).
int query_host_status(const HostOptions& options);
