#pragma once
// Tests send traffic only to loopback or to network namespaces of their own.
// Every test program carries a guard over the socket calls and the name
// lookups of the whole process (the client's code and the libraries it
// calls): a connection, datagram or name lookup that would leave the machine
// from the namespace the program started in is refused, and the test that
// made it fails.
#include <string>
#include <vector>

namespace kovtest {

// Arms the guard; the test program's main does this before any test.
void arm_network_guard();

// What the guard refused so far that a test did not expect, one line each.
std::vector<std::string> network_guard_refusals();

// For the guard's own test: on this thread, while in scope, refused calls
// are still refused but counted here instead of failing the test.
class ExpectNetworkRefusals {
public:
    ExpectNetworkRefusals();
    ~ExpectNetworkRefusals();
    ExpectNetworkRefusals(const ExpectNetworkRefusals&) = delete;
    ExpectNetworkRefusals& operator=(const ExpectNetworkRefusals&) = delete;
    int count() const;
};

}  // namespace kovtest
