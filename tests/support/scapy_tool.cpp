/*
 * Hands a batch of jobs to one Python process through a temporary directory and parses what it
 * prints. scapy_run writes one tab-separated line per job, runs the script and maps each name to
 * its result text. scapy_build sends its expressions through scapy_run and turns each result into
 * bytes with scapy_bytes.
 */
#include "scapy_tool.h"

#include <sstream>
#include <stdexcept>

#include "hex.h"
#include "test_support.h"

namespace kovtest {

namespace {

// The split stops after two tabs, so an expression may hold tabs but a name may not. Newlines in a
// result become blanks because the caller reads one result per line.
const char* script = R"(
import sys, logging
logging.getLogger('scapy').setLevel(logging.ERROR)
from scapy.all import *
def checksums_ok(p):
    # Rebuilt with every checksum field deleted: scapy computes them anew.
    q = p.__class__(raw(p))
    layer = q
    while layer and not isinstance(layer, NoPayload):
        for field in ('chksum', 'cksum'):
            if field in [f.name for f in layer.fields_desc]:
                setattr(layer, field, None)
        layer = layer.payload
    return raw(q) == raw(p)
for line in open(sys.argv[1]):
    line = line.rstrip('\n')
    if not line:
        continue
    name, data, expr = line.split('\t', 2)
    b = bytes.fromhex(data)
    v = eval(expr)
    if isinstance(v, Packet):
        v = raw(v)
    if isinstance(v, (bytes, bytearray)):
        v = 'hex:' + bytes(v).hex()
    print(name + '\t' + str(v).replace('\n', ' '))
)";

}  // namespace

std::map<std::string, std::string> scapy_run(const std::vector<ScapyJob>& jobs) {
    TempDir dir;
    std::string input;
    for (const ScapyJob& job : jobs)
        input += job.name + "\t" + hex(job.bytes.data(), job.bytes.size()) + "\t" + job.expression + "\n";
    write_file(dir.file("jobs"), input);
    write_file(dir.file("scapy_tool.py"), script);
    int status = 0;
    const std::string out =
        command_output("/usr/bin/python3 " + dir.file("scapy_tool.py") + " " + dir.file("jobs") + " 2>&1", &status);
    if (status != 0)
        throw std::runtime_error("scapy: " + out);
    std::map<std::string, std::string> results;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        // Error output is merged into this text, so lines without a tab are skipped; of two jobs
        // with the same name the later result stays.
        if (tab != std::string::npos)
            results[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return results;
}

std::vector<uint8_t> scapy_bytes(const std::string& result) {
    std::vector<uint8_t> bytes;
    if (result.rfind("hex:", 0) != 0)
        return bytes;
    // Starts behind the four characters of "hex:" and takes two digits a byte: "hex:0aff" gives 10
    // and 255.
    for (size_t i = 4; i + 1 < result.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(result.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::map<std::string, std::vector<uint8_t>> scapy_build(
    const std::vector<std::pair<std::string, std::string>>& packets) {
    std::vector<ScapyJob> jobs;
    // These jobs carry no input bytes, so `b` is empty in their expressions.
    for (const auto& packet : packets)
        jobs.push_back({packet.first, packet.second, {}});
    std::map<std::string, std::vector<uint8_t>> out;
    for (const auto& result : scapy_run(jobs))
        out[result.first] = scapy_bytes(result.second);
    return out;
}

}  // namespace kovtest
