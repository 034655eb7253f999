#pragma once
// Packets built and dissected by scapy, an independent packet tool: each job
// is a Python expression evaluated with `b` bound to the job's bytes and
// scapy's names in scope. A packet or bytes result comes back as bytes, any
// other result as its text. All jobs run in one Python process.
// checksums_ok(p) tells whether every checksum of a packet verifies.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kovtest {

struct ScapyJob {
    std::string name;
    std::string expression;
    std::vector<uint8_t> bytes;  // bound to `b`
};

// name -> result text (bytes results as "hex:..."); throws std::runtime_error
// with Python's output when the script fails.
std::map<std::string, std::string> scapy_run(const std::vector<ScapyJob>& jobs);

// The bytes of a "hex:..." result (empty for anything else).
std::vector<uint8_t> scapy_bytes(const std::string& result);

// Builds packets: name and expression in, name and bytes out.
std::map<std::string, std::vector<uint8_t>> scapy_build(
    const std::vector<std::pair<std::string, std::string>>& packets);

}  // namespace kovtest
