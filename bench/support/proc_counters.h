#pragma once
// Counters the kernel keeps that the end-to-end benchmark reports: a
// process's CPU time in user space and in the kernel, and the TCP retransmissions and UDP receive drops of
// the calling thread's network namespace.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace kovbench {

// A process's CPU seconds so far, in its own code and libraries (user) and
// in the kernel on its behalf (system: its system calls, the device's and
// the sockets' work); -1 each when unknown.
struct ProcessCpu {
    double user = -1, system = -1;
    double total() const { return user + system; }
};

inline ProcessCpu process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return {};
    // After the name: state (field 3) ... utime (14), stime (15).
    std::istringstream fields(line.substr(name_end + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            user = std::stoull(field);
        if (number == 15)
            system = std::stoull(field);
    }
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {static_cast<double>(user) / tick, static_cast<double>(system) / tick};
}

// "RetransSegs" of /proc/net/snmp in this thread's namespace; -1 when
// unknown.
inline long tcp_retransmissions() {
    std::ifstream in("/proc/thread-self/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Tcp:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "RetransSegs")
                return std::stol(value);
    }
    return -1;
}

// The receive drops of the UDP sockets of this thread's namespace whose
// local port is (or, with except set, is not) port.
inline long udp_drops(unsigned port, bool except = false) {
    std::ifstream in("/proc/thread-self/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    long drops = 0;
    while (std::getline(in, line)) {
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
        std::istringstream fields(line);
        std::string slot, local, field;
        fields >> slot >> local;
        for (int i = 0; i < 11; ++i)
            fields >> field;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || field.empty())
            continue;
        const bool match = std::stoul(local.substr(colon + 1), nullptr, 16) == port;
        if (match != except)
            drops += std::stol(field);
    }
    return drops;
}

}  // namespace kovbench
