#pragma once
// The signals of tirnel-host, each turned into a byte on a pipe that the
// host's control thread waits on:
//   INT, TERM, HUP, QUIT       end the session cleanly (the stop pipe); HUP
//                              is a closed terminal or a dropped ssh session
//   ALRM, VTALRM, PROF, XCPU,  would end the process silently: they end the
//   XFSZ, PWR                  session cleanly as well (the stop pipe)
//   USR1                       one status line (the status pipe)
//   PIPE, USR2                 ignored (a reader of standard error that went
//                              away must not end the host before it cleans up)
// A crash (ABRT, SEGV, BUS, FPE, ILL) puts the terminal's settings back before
// the process ends as it would have (when no other handler, such as a
// sanitizer's, is installed).
#include <optional>
#include <string>

// Installs the handlers; false when it cannot.
bool install_host_signals();

// Readable while a stop signal waits to be taken (take_stop_signal).
int stop_signal_fd();
// Readable while a status request waits to be taken (take_status_request).
int status_signal_fd();

// The next stop signal that arrived, in order; nullopt when none waits.
std::optional<int> take_stop_signal();
// Whether a status request arrived since the last call (all are taken).
bool take_status_request();

// The user's words for a signal: "Ctrl-C (SIGINT)", "SIGHUP (the terminal
// was closed)", "SIGTERM".
std::string signal_reason(int signal_number);

// Keeps the settings of the terminal on fd (when it is one) to put back on
// every way out: restore_terminal, and a crash.
void remember_terminal(int fd);
// Puts the remembered settings back (async-signal-safe).
void restore_terminal();
