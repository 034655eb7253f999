#pragma once
// The system calls the proxy script evaluator may make once it is confined:
// what the script engine needs to run a script and answer (memory, reading
// the time zone and the resolver's files, the name look-ups of dnsResolve
// and myIpAddress, writing the answer), and nothing else. Any other call
// ends the process with SIGSYS; a local socket (the resolver's cache daemon)
// is refused with EACCES so that name look-ups go on without it.
#include <string>

namespace pac_evaluator {

// Sets no-new-privileges and loads the filter for the calling process (every
// thread). False with the reason when either cannot be done.
bool install_syscall_filter(std::string& why);

}  // namespace pac_evaluator
