/*
 * Defines connect, sendto, sendmsg, getaddrinfo and getnameinfo for the whole program, and passes
 * a call to the next definition only when its target is local, the guard is unarmed or the thread
 * has left the starting network namespace. Each wrapper classifies its address or name, then lets
 * one shared check decide. A refused call returns an ordinary network error, and is either counted
 * for the calling thread or logged and reported as a test failure. Arming must come first, since
 * it records the namespace that later calls are compared with.
 */
#include "network_guard.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kovtest {

namespace {

std::atomic<bool> armed{false};
std::atomic<ino_t> home_namespace{0};
std::mutex refusals_lock;
std::vector<std::string> refusals;
// Null outside an ExpectNetworkRefusals scope; being per thread, it leaves refusals on other
// threads failing the test.
thread_local int* expected_refusals = nullptr;

// Network namespaces belong to threads, so this reads thread-self rather than the process's entry.
// The inode number identifies the namespace; 0 means it could not be read.
ino_t thread_namespace() {
    struct stat info{};
    return stat("/proc/thread-self/ns/net", &info) == 0 ? info.st_ino : 0;
}

// A thread that moved into a namespace of its own (tests/support/netns.h)
// cannot reach past it: everything there is the test's.
bool in_private_namespace() {
    // An unreadable namespace counts as the home one, so the guard stays in force.
    ino_t here = thread_namespace();
    return here != 0 && here != home_namespace.load();
}

bool local_address(const sockaddr* address, socklen_t length) {
    if (!address || length < sizeof(sa_family_t))
        return true;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        return (ip >> 24) == 127 || ip == INADDR_ANY;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&ip) || IN6_IS_ADDR_UNSPECIFIED(&ip))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&ip) && ip.s6_addr[12] == 127;
    }
    // An IPv4 or IPv6 address too short for its structure also ends here, and counts as not local.
    return address->sa_family != AF_INET && address->sa_family != AF_INET6;  // local families, AF_UNSPEC
}

std::string describe(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "?";
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

bool local_name(const char* node) {
    if (!node)
        return true;
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(AF_INET, node, buffer) == 1 || inet_pton(AF_INET6, node, buffer) == 1)
        return true;  // a numeric address is not looked up
    std::string name = node;
    // Root dots and case do not change a name: "LocalHost." becomes "localhost".
    while (!name.empty() && name.back() == '.')
        name.pop_back();
    for (char& c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const std::string suffix = ".localhost";
    // The size test demands a label before the suffix, so "a.localhost" passes and ".localhost"
    // alone does not.
    return name == "localhost" ||
           (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

// Whether the call may go ahead; records and reports it when not.
bool allowed(bool local, const std::string& what) {
    if (!armed.load() || local || in_private_namespace())
        return true;
    if (expected_refusals) {
        ++*expected_refusals;
        return false;
    }
    std::string line = "network guard: refused " + what + " (tests reach only loopback or their own namespace)";
    {
        // Threads may be refused at the same time; the lock covers just the shared list, not the
        // reporting below.
        std::lock_guard lock(refusals_lock);
        refusals.push_back(line);
    }
    fprintf(stderr, "%s\n", line.c_str());
    ADD_FAILURE() << line;
    return false;
}

template <typename Function>
Function next(const char* name) {
    // RTLD_NEXT searches the objects after this one; a default lookup could find the wrapper
    // itself and recurse without end.
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void arm_network_guard() {
    // The namespace is stored before the flag: with the guard armed and 0 still stored, every
    // readable namespace would look private and pass.
    home_namespace = thread_namespace();
    armed = true;
}

std::vector<std::string> network_guard_refusals() {
    std::lock_guard lock(refusals_lock);
    return refusals;
}

namespace {
thread_local int expected_count = 0;
}

// Use one scope at a time per thread: a second one restarts the count, and its end stops the
// counting for both.
ExpectNetworkRefusals::ExpectNetworkRefusals() {
    expected_count = 0;
    expected_refusals = &expected_count;
}

ExpectNetworkRefusals::~ExpectNetworkRefusals() { expected_refusals = nullptr; }

int ExpectNetworkRefusals::count() const { return expected_count; }

}  // namespace kovtest

// The guarded calls. They take the place of the C library's for the whole
// program (shared libraries such as libcurl included) and hand allowed calls
// on to the next definition.
extern "C" {

int connect(int fd, const sockaddr* address, socklen_t length) {
    static auto real = kovtest::next<int (*)(int, const sockaddr*, socklen_t)>("connect");
    if (!kovtest::allowed(kovtest::local_address(address, length), "a connection to " + kovtest::describe(address))) {
        // Callers see the error of a machine without a route, so their usual failure path runs.
        errno = ENETUNREACH;
        return -1;
    }
    return real(fd, address, length);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* address, socklen_t length) {
    static auto real = kovtest::next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    // Without an address the datagram goes to the socket's connected peer, which connect has
    // already checked.
    if (address &&
        !kovtest::allowed(kovtest::local_address(address, length), "a datagram to " + kovtest::describe(address))) {
        errno = ENETUNREACH;
        return -1;
    }
    return real(fd, data, size, flags, address, length);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    static auto real = kovtest::next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    if (message && message->msg_name) {
        auto* address = static_cast<const sockaddr*>(message->msg_name);
        if (!kovtest::allowed(kovtest::local_address(address, message->msg_namelen),
                              "a datagram to " + kovtest::describe(address))) {
            errno = ENETUNREACH;
            return -1;
        }
    }
    return real(fd, message, flags);
}

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
    static auto real =
        kovtest::next<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
    if (!kovtest::allowed(kovtest::local_name(node), std::string("a lookup of the name \"") + node + "\""))
        return EAI_FAIL;
    return real(node, service, hints, result);
}

int getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t host_length, char* service,
                socklen_t service_length, int flags) {
    static auto real = kovtest::next<int (*)(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int)>(
        "getnameinfo");
    // With NI_NUMERICHOST, or no host buffer, no name is looked up, so such calls pass for any
    // address.
    bool lookup = host && !(flags & NI_NUMERICHOST);
    if (lookup && !kovtest::allowed(kovtest::local_address(address, length),
                                    "a name lookup of " + kovtest::describe(address)))
        return EAI_FAIL;
    return real(address, length, host, host_length, service, service_length, flags);
}

}  // extern "C"
