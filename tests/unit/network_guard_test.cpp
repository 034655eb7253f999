// The guard every test program carries: calls that would leave the machine
// are refused before anything is sent; loopback, numeric addresses and a
// namespace of the test's own are not.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "loopback_ports.h"
#include "netns.h"
#include "network_guard.h"

namespace {

sockaddr_storage address_of(const char* text, uint16_t port) {
    sockaddr_storage storage{};
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr) == 1) {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        inet_pton(AF_INET6, text, &a->sin6_addr);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
    }
    return storage;
}

// The length must fit the family set by address_of, not the whole sockaddr_storage, which is
// larger than either address type.
socklen_t length_of(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool tcp_connect(const char* text, uint16_t port) {
    sockaddr_storage a = address_of(text, port);
    int s = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), length_of(a)) == 0;
    // The loopback test reads errno after this function returns, so nothing that may overwrite
    // connect's error belongs between here and the return.
    close(s);
    return ok;
}

// No receiver is needed: an unconnected datagram socket reports success once the local stack takes
// the one byte.
bool udp_send(const char* text) {
    sockaddr_storage a = address_of(text, 9);
    int s = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), length_of(a)) == 1;
    close(s);
    return ok;
}

// Sends the same byte as udp_send, but the destination travels inside the message header, so the
// guard has to find it there.
bool udp_sendmsg(const char* text) {
    sockaddr_storage a = address_of(text, 9);
    int s = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    char byte = 'x';
    iovec part{&byte, 1};
    msghdr message{};
    message.msg_name = &a;
    message.msg_namelen = length_of(a);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    bool ok = sendmsg(s, &message, 0) == 1;
    close(s);
    return ok;
}

bool lookup(const char* name) {
    addrinfo* result = nullptr;
    // A failed lookup leaves result null, hence the check before it is freed.
    int rc = getaddrinfo(name, "443", nullptr, &result);
    if (result)
        freeaddrinfo(result);
    return rc == 0;
}

bool reverse_lookup(const char* text) {
    sockaddr_storage a = address_of(text, 0);
    char host[256];
    // Without NI_NAMEREQD an address that has no name would come back as numeric text and count as
    // a success.
    return getnameinfo(reinterpret_cast<sockaddr*>(&a), length_of(a), host, sizeof host, nullptr, 0,
                       NI_NAMEREQD) == 0;
}

TEST(NetworkGuard, CallsThatWouldLeaveTheMachineAreRefused) {
    // Documentation addresses and a reserved name: nothing would answer, and
    // nothing is sent, since the guard refuses first.
    const struct {
        const char* what;
        std::function<bool()> call;
    } cases[] = {
        {"TCP to a public IPv4 address", [] { return tcp_connect("192.0.2.1", 443); }},
        {"TCP to a public IPv6 address", [] { return tcp_connect("2001:db8::1", 443); }},
        {"UDP datagram", [] { return udp_send("192.0.2.1"); }},
        {"UDP message", [] { return udp_sendmsg("192.0.2.1"); }},
        {"name lookup", [] { return lookup("portal.example.invalid"); }},
        {"reverse lookup", [] { return reverse_lookup("192.0.2.1"); }},
    };
    for (const auto& c : cases) {
        // A new counter for each case ties the count of 1 to that one call. The false result alone
        // proves little, since a machine without a route would fail too.
        kovtest::ExpectNetworkRefusals refusals;
        errno = 0;
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(refusals.count(), 1) << c.what;
    }
}

TEST(NetworkGuard, LoopbackAndNumericAddressesPass) {
    kovtest::ExpectNetworkRefusals refusals;
    uint16_t closed = kovtest::free_loopback_port();
    // Cleared so that the ECONNREFUSED checked below can only come from this connection attempt.
    errno = 0;
    EXPECT_FALSE(tcp_connect("127.0.0.1", closed));
    EXPECT_EQ(errno, ECONNREFUSED);  // refused by the kernel, not by the guard
    EXPECT_TRUE(lookup("localhost"));
    EXPECT_TRUE(lookup("192.0.2.1"));  // numeric: no query
    EXPECT_TRUE(udp_send("127.0.0.1"));
    // One counter spans all four calls, so a single refusal among them fails the test.
    EXPECT_EQ(refusals.count(), 0);
}

TEST(NetworkGuard, ANamespaceOfTheTestsOwnIsLeftToItself) {
    if (!kovtest::enter_private_network())
        GTEST_SKIP() << "cannot create a network namespace";
    kovtest::ExpectNetworkRefusals refusals;
    EXPECT_FALSE(tcp_connect("192.0.2.1", 443));  // no route there
    // The connection fails with or without the guard here; only the zero count shows that the
    // guard stood aside.
    EXPECT_EQ(refusals.count(), 0);
}

}  // namespace
