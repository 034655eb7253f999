/*
 * Turns a host and port into a connected TCP or UDP socket. kov_connect_socket strips brackets,
 * lets choose_target pick the proxy or the destination and its address family, configures a
 * socket, fills a Destination from a literal or a resolved name, connects, and for a proxy runs
 * the CONNECT exchange on the open socket. TCP connects go through kov_util_connect_server, whose
 * one-second polls give up on a stop, a cancellation, a quit event of the thread or the end of the
 * waits. The stopping query is the only global state here.
 */
#include "kov_connect.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "kov_socket_blocking.h"
#include "kov_addrinfo_free.h"
#include "kov_connect_cancel.h"
#include "kov_host_text.h"
#include "kov_http_proxy.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kov_tick_count.h"

namespace {

// Atomic because a connect may read it on another thread than the one that sets it; null means
// that no stop is asked for.
std::atomic<kov_tunnel_stopping_query> g_stopping_query{nullptr};

// One-second waits of a connect that only the system's time-out (or a
// cancellation) ends.
constexpr int kUnboundedWaits = 1 << 30;

// The tunnel is being stopped, or the connect in progress was cancelled.
bool tunnel_stopping() {
    if (kov_connect_cancelled())
        return true;
    kov_tunnel_stopping_query query = g_stopping_query.load(std::memory_order_acquire);
    return query && query();
}

// Closes the socket unless it is released.
class SocketGuard {
public:
    explicit SocketGuard(int socket) : socket_(socket) {}
    ~SocketGuard() {
        if (socket_ >= 0)
            close(socket_);
    }
    SocketGuard(const SocketGuard&) = delete;
    SocketGuard& operator=(const SocketGuard&) = delete;
    int get() const { return socket_; }
    // Hands the descriptor to the caller: with -1 left behind, the destructor closes nothing.
    int release() {
        int s = socket_;
        socket_ = -1;
        return s;
    }

private:
    int socket_;
};

// One destination: an address with its port.
struct Destination {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// "[literal]" (optionally followed by more) gives the literal; other texts
// stay as they are. false for a '[' without ']'.
bool unbracketed_host(const char* text, std::string* out) {
    if (text[0] != '[') {
        *out = text;
        return true;
    }
    const char* close = strrchr(text, ']');
    if (!close)
        return false;
    // With "[::1]:443" the last ']' is at offset 4, so 4 - 0 - 1 = 3 characters from offset 1 give
    // "::1"; the port text is dropped.
    out->assign(text + 1, static_cast<size_t>(close - text - 1));
    return true;
}

bool literal_destination(const std::string& host, bool ipv6, uint16_t port, Destination* out) {
    if (ipv6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        int rc = inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
        KOV_DUMP("inet_pton returns %d\n", rc);
        if (rc != 1)
            return false;
        memcpy(&out->address, &address, sizeof address);
        out->length = sizeof address;
        return true;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        return false;
    memcpy(&out->address, &address, sizeof address);
    out->length = sizeof address;
    return true;
}

// Resolves a name to its first address of the wanted family. 0, -2 when the
// name does not resolve, -1 when no answer has the family.
int resolve_destination(const std::string& name, bool ipv6, int protocol, uint16_t port, Destination* out) {
    addrinfo hints{};
    // AI_ADDRCONFIG drops families the machine has no address for. Both families are asked for,
    // and the loop below picks the wanted one.
    hints.ai_flags = AI_ADDRCONFIG | AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = protocol == KOV_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* raw = nullptr;
    // "443" only fills the service argument: the port of the chosen answer is overwritten below
    // with the real one. A cancellation comes back as a non-zero code too and is therefore
    // reported as a failed resolution.
    int rc = kov_getaddrinfo_abortable(name.c_str(), "443", &hints, &raw);
    std::unique_ptr<addrinfo, AddrInfoFree> answers(raw);
    if (rc != 0) {
        KOV_ERROR("getaddrinfo failed with error %d.\n", rc);
        return KOV_CONNECT_ERROR_RESOLVE;
    }
    int index = 0;
    for (addrinfo* a = answers.get(); a; a = a->ai_next, ++index) {
        KOV_DUMP("ii: %d res->ai_family: %d \n", index, a->ai_family);
        if (!ipv6 && a->ai_family == AF_INET && a->ai_addrlen <= sizeof out->address) {
            KOV_DUMP("Found IPv4 address\n");
        } else if (ipv6 && a->ai_family == AF_INET6 && a->ai_addrlen <= sizeof out->address) {
            KOV_DUMP("Found IPv6 address\n");
        } else {
            continue;
        }
        memcpy(&out->address, a->ai_addr, a->ai_addrlen);
        out->length = a->ai_addrlen;
        if (ipv6)
            reinterpret_cast<sockaddr_in6*>(&out->address)->sin6_port = htons(port);
        else
            reinterpret_cast<sockaddr_in*>(&out->address)->sin_port = htons(port);
        return 0;
    }
    return -1;
}

void set_buffer(int socket, int option, const char* name) {
    int size = KOV_LARGE_SOCKET_BUFFER;
    if (setsockopt(socket, SOL_SOCKET, option, &size, sizeof size) != 0)
        KOV_INFO("setsockopt(%s) failed: %u\n", name, static_cast<unsigned>(errno));
    else
        KOV_DUMP("socket set %s size %d\n", name, size);
}

unsigned send_buffer_size(int socket) {
    // Stays 0 when getsockopt fails. Linux reports twice the size that was set, to count its own
    // bookkeeping, so the logged number can differ from the requested one.
    int size = 0;
    socklen_t length = sizeof size;
    getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &size, &length);
    return static_cast<unsigned>(size);
}

// Runs before the connect because TCP fixes its window scaling in the handshake, so a larger
// receive buffer set later would not have its full effect. An option that cannot be set does not
// end the connect.
void configure_socket(int socket, bool tcp, bool ipv6, int recv_timeout, int large_buffers) {
    if (tcp) {
        int off = 0, on = 1;
        if (ipv6 && setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
            KOV_ERROR("Failed to setsockopt IPPROTO_IPV6\n");
        if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
            KOV_ERROR("disable Nagle algorithm failed, %d\n", errno);
        KOV_DUMP("Receive timeout is %d\n", recv_timeout);
        timeval timeout{};
        timeout.tv_sec = recv_timeout > 0 ? recv_timeout : 0;
        setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    if (large_buffers == 1) {
        KOV_DEBUG("socket send buffer old size is %u\n", send_buffer_size(socket));
        set_buffer(socket, SO_SNDBUF, "SO_SNDBUF");
        set_buffer(socket, SO_RCVBUF, "SO_RCVBUF");
        KOV_DEBUG("socket send buffer new size is %u\n", send_buffer_size(socket));
    }
}

}  // namespace

void kov_set_tunnel_stopping_query(kov_tunnel_stopping_query query) {
    g_stopping_query.store(query, std::memory_order_release);
}

// Starts a non-blocking connect, polls until the socket reports an outcome, reads that outcome
// from SO_ERROR and makes the socket blocking again. The caller keeps the socket in every case;
// after a failure or a stop it may still be non-blocking, and elapsed_ms is written only on
// success.
int kov_util_connect_server(int socket, const addrinfo* address, int wait_count, int* error, uint32_t* elapsed_ms) {
    if (error)
        *error = KOV_CONNECT_ERROR_NONE;
    if (!address || !address->ai_addr)
        return KOV_CONNECT_FAILED;
    if (!kov_set_blocking(socket, false)) {
        KOV_ERROR("Error ioctlsocket for non-blocking mode\n");
        return KOV_CONNECT_FAILED;
    }
    uint64_t start = kov_get_tick_count_ms();
    if (connect(socket, address->ai_addr, address->ai_addrlen) != 0) {
        int code = errno;
        KOV_DEBUG("WSAGetLastError() returns %d\n", code);
        // EINPROGRESS is the normal start of a non-blocking connect; after EINTR the attempt also
        // goes on in the background, so both are waited for.
        if (code != EINPROGRESS && code != EINTR) {
            KOV_DEBUG("Error connecting\n");
            return KOV_CONNECT_FAILED;
        }
        int waits = 0;
        for (;;) {
            // A cancelled connect wakes the wait at once; a quit event of the
            // thread ends the connect.
            const KovWakeFds wake = kov_wake_fds();
            // Slot 0 is the socket, slot 1 the cancellation, slots 2 onward the thread's quit
            // events, in the order kov_wake_fds gives. Unused ones hold -1, which poll skips.
            std::array<pollfd, 1 + std::tuple_size_v<KovWakeFds>> entries;
            entries[0] = {socket, POLLOUT, 0};
            for (size_t i = 0; i < wake.size(); ++i)
                entries[i + 1] = {wake[i], POLLIN, 0};
            int ready = poll(entries.data(), entries.size(), 1000);
            // A success and a failure both show in revents (POLLOUT, POLLERR, POLLHUP); SO_ERROR
            // below tells them apart. Tested first, so a finished connect wins over a quit that
            // comes with it.
            if (ready > 0 && entries[0].revents != 0)
                break;
            // Starts at slot 2: a wake by the cancellation in slot 1 falls through to
            // tunnel_stopping, which leads to the separate result KOV_CONNECT_STOPPING.
            if (ready > 0 && std::any_of(entries.begin() + 2, entries.end(),
                                         [](const pollfd& entry) { return entry.revents != 0; })) {
                KOV_INFO("The connect is abandoned: the thread is told to quit.\n");
                return KOV_CONNECT_FAILED;
            }
            if (ready < 0 && errno != EINTR) {
                KOV_ERROR("Failed to connect to server\n");
                return KOV_CONNECT_FAILED;
            }
            if (tunnel_stopping()) {
                KOV_INFO("Received disconnect during select\n");
                return KOV_CONNECT_STOPPING;
            }
            // A gateway logout after a cancelled connect waits a bounded time.
            const int bound_ms = kov_connect_cancel_bound_ms(-1);
            // Without a bound (bound_ms -1), a wait_count of 5 gives up after the fifth fruitless
            // turn, about 5 s; a wait_count of 0 is raised to 1 below and ends after the first.
            // Were the bound 3000 ms, 5 would shrink to min(5, 3) = 3.
            const int allowed = bound_ms < 0 ? wait_count : std::min(wait_count, bound_ms / 1000);
            if (++waits >= std::max(allowed, 1)) {
                KOV_INFO("Timeout in select() - Cancelling!\n");
                if (error)
                    *error = KOV_CONNECT_ERROR_TIMEOUT;
                return KOV_CONNECT_FAILED;
            }
            KOV_DUMP("Timeout in select()\n");
        }
        // Reading SO_ERROR also clears it, so the value is kept and put into errno for the
        // caller's log.
        int socket_error = 0;
        socklen_t length = sizeof socket_error;
        if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &socket_error, &length) != 0) {
            KOV_ERROR("Error in getsockopt()\n");
            return KOV_CONNECT_FAILED;
        }
        if (socket_error != 0) {
            KOV_ERROR("Failed to connect to server\n");
            errno = socket_error;
            return KOV_CONNECT_FAILED;
        }
    }
    // Blocking again, so that the receive time-out set in configure_socket takes effect; it has
    // none on a non-blocking socket.
    if (!kov_set_blocking(socket, true)) {
        KOV_ERROR("Error ioctlsocket for blocking mode\n");
        return KOV_CONNECT_FAILED;
    }
    if (elapsed_ms)
        *elapsed_ms = static_cast<uint32_t>(kov_get_tick_count_ms() - start);
    return KOV_CONNECT_OK;
}

// The host that the socket connects to: the proxy when there is one, else
// the destination; its port and whether it is reached over IPv6.
static bool choose_target(const char* host, const std::string& destination, const ProxyParams* proxy,
                          std::string* target, uint16_t* target_port, bool* ipv6) {
    // target and target_port are written only for a proxy; for a direct connect they keep the
    // destination and port the caller put there.
    if (proxy) {
        *ipv6 = kov_is_ipv6_address(proxy->host);
        if (!*ipv6 && kov_is_fqdn(proxy->host)) {
            KOV_DEBUG("proxyhost is FQDN: %s\n", proxy->host);
            *ipv6 = kov_is_ipv6_fqdn(proxy->host);
        }
        KOV_DEBUG("host %s, proxy=%s, port=%d, isIpv6=%d\n", host, proxy->host, proxy->port, *ipv6 ? 1 : 0);
        char work[200];
        snprintf(work, sizeof work, "%s", proxy->host);
        // "[::1]" becomes "::1" and forces IPv6, whatever the checks above said; a '[' without ']'
        // ends the connect.
        if (work[0] == '[') {
            if (!unbracketed_host(work, target)) {
                KOV_DEBUG("error, mal formatted proxyhost\n");
                return false;
            }
            *ipv6 = true;
        } else {
            *target = work;
        }
        *target_port = proxy->port;
    } else {
        *ipv6 = kov_is_ipv6_address(destination.c_str());
        if (!*ipv6 && kov_is_fqdn(destination.c_str())) {
            KOV_DEBUG("host is FQDN: %s\n", destination.c_str());
            *ipv6 = kov_is_ipv6_fqdn(destination.c_str());
        }
    }
    return true;
}

// The connect to the resolved address: the result of the connect and the
// time it took.
static int connect_destination(int s, Destination& to, bool tcp, int connect_timeout, int* error,
                               uint32_t* connect_ms) {
    if (connect_timeout != 0 && tcp) {
        addrinfo entry{};
        entry.ai_family = to.address.ss_family;
        entry.ai_addr = reinterpret_cast<sockaddr*>(&to.address);
        entry.ai_addrlen = to.length;
        const int result = kov_util_connect_server(s, &entry, connect_timeout, error, connect_ms);
        if (result == KOV_CONNECT_OK && *connect_ms == 0) {
            KOV_DEBUG("TCP connection time is 0, change to 1ms\n");
            *connect_ms = 1;
        }
        return result;
    } else if (tcp) {
        // One connect that a cancellation can still end (the system's own
        // time-out bounds it otherwise).
        addrinfo entry{};
        entry.ai_family = to.address.ss_family;
        entry.ai_addr = reinterpret_cast<sockaddr*>(&to.address);
        entry.ai_addrlen = to.length;
        // 1 << 30 one-second waits are about 34 years, so the system's own connect time-out comes
        // first; a stop or a quit event is still heeded.
        return kov_util_connect_server(s, &entry, kUnboundedWaits, error, connect_ms);
    } else {
        // connect on a UDP socket sends nothing: it only fixes the peer, so there is no handshake
        // to wait for.
        uint64_t start = kov_get_tick_count_ms();
        const int result = connect(s, reinterpret_cast<sockaddr*>(&to.address), to.length) == 0 ? 0 : -1;
        *connect_ms = static_cast<uint32_t>(kov_get_tick_count_ms() - start);
        return result;
    }
}

// Each failure returns -1; error tells an unresolved name or a time-out apart from the rest, which
// leave it at 0, a stop included. The socket is opened only after choose_target, since the address
// family of the target decides its kind, and the caller owns it after success.
int kov_connect_socket(const char* host, uint16_t port, const ProxyParams* proxy, int* proxy_status, int protocol,
                       int recv_timeout, int connect_timeout, int, int, int* error, uint32_t* elapsed_ms,
                       int large_buffers, const std::function<void(int socket)>& prepare) {
    if (error)
        *error = KOV_CONNECT_ERROR_NONE;
    if (!host)
        return -1;
    bool tcp = protocol != KOV_PROTO_UDP;
    bool use_proxy = kov_proxy_in_use(proxy);
    if (use_proxy && !tcp) {
        KOV_DEBUG("UDP to %s is sent directly, not through the proxy\n", host);
        use_proxy = false;
    }

    // The destination's bare name; the host we connect to (the proxy or the
    // destination) and whether that one is reached over IPv6.
    std::string destination;
    if (!unbracketed_host(host, &destination)) {
        KOV_DEBUG("error, mal formatted host\n");
        return -1;
    }
    std::string target = destination;
    uint16_t target_port = port;
    bool ipv6;
    if (!choose_target(host, destination, use_proxy ? proxy : nullptr, &target, &target_port, &ipv6))
        return -1;

    // Guarded from the start: each return below that comes before release() closes the socket.
    SocketGuard socket_guard(
        ::socket(ipv6 ? AF_INET6 : AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp ? 0 : IPPROTO_UDP));
    if (socket_guard.get() < 0) {
        KOV_ERROR("socket() failed, errno %u\n", static_cast<unsigned>(errno));
        return -1;
    }
    int s = socket_guard.get();
    configure_socket(s, tcp, ipv6, recv_timeout, large_buffers);
    KOV_DUMP("Connect timeout is %d\n", connect_timeout);

    Destination to;
    bool literal = ipv6 ? kov_is_ipv6_address(target.c_str()) : kov_is_ipv4(target.c_str());
    if (literal) {
        if (!literal_destination(target, ipv6, target_port, &to)) {
            KOV_DEBUG("error, could not convert %s to %s\n", target.c_str(), ipv6 ? "ipv6" : "ipv4");
            return -1;
        }
    } else {
        if (use_proxy)
            KOV_DEBUG("host is %s, port=%d, isIpV6=%d, bProxy=%d, proxyhost=%s, proxyport=%d\n", host, port,
                      ipv6 ? 1 : 0, 1, proxy->host, proxy->port);
        int rc = resolve_destination(target, ipv6, protocol, target_port, &to);
        if (rc != 0) {
            if (use_proxy && !ipv6)
                KOV_ERROR("gethostbyname for proxy failed, errno %u\n", static_cast<unsigned>(errno));
            // The other code, -1 for no answer of the wanted family, is not reported as a resolve
            // error: error stays 0.
            if (rc == KOV_CONNECT_ERROR_RESOLVE && error)
                *error = KOV_CONNECT_ERROR_RESOLVE;
            return -1;
        }
    }
    if (use_proxy)
        KOV_DEBUG("proxy ip=%s, port=%d\n", target.c_str(), target_port);

    // Called after the options are set and the address is known, but before the socket sends
    // anything, so it can still change what must be settled before the connect.
    if (prepare)
        prepare(s);
    uint32_t connect_ms = 0;
    // Cleared so that the log below does not show an error left over from the steps above.
    errno = 0;
    const int result = connect_destination(s, to, tcp, connect_timeout, error, &connect_ms);
    if (result != KOV_CONNECT_OK) {
        int code = errno;
        KOV_DEBUG("Failed to connect to %s on %d with return value %d and socket error %d(%s)\n", host, port, result,
                  code, code ? kov_get_error_text(code).c_str() : "0");
        return -1;
    }
    if (elapsed_ms)
        *elapsed_ms = connect_ms;

    // The TCP connection now ends at the proxy; CONNECT asks it for the real destination and port.
    // A failed exchange closes the socket, and elapsed_ms, already set to the connect time, is
    // replaced only after a successful one.
    if (use_proxy) {
        const sockaddr* proxy_address = reinterpret_cast<const sockaddr*>(&to.address);
        unsigned number = ipv6 ? 1u
                               : ntohl(reinterpret_cast<const sockaddr_in*>(&to.address)->sin_addr.s_addr);
        KOV_DEBUG("try to connect to proxy, nProxyIP=%08x, proxyPort=%d, proto=%d\n", number, proxy->port, protocol);
        KOV_DEBUG("connect to proxy now\n");
        uint64_t start = kov_get_tick_count_ms();
        in6_addr scratch;
        // An IPv6 literal needs brackets in the CONNECT request, or its colons would run into the
        // port: "[::1]:443". The parsed address itself is not used.
        bool bracket = inet_pton(AF_INET6, destination.c_str(), &scratch) == 1;
        if (kov_http_proxy_connect(s, destination.c_str(), bracket ? 1 : 0, port, proxy_address, proxy->port,
                                   proxy->user, proxy->password, proxy_status) != 0) {
            KOV_DEBUG("kov_http_proxy_connect failed\n");
            return -1;
        }
        uint32_t exchange_ms = static_cast<uint32_t>(kov_get_tick_count_ms() - start);
        if (exchange_ms == 0) {
            KOV_DEBUG("TCP connection time is 0, change to 1ms\n");
            exchange_ms = 1;
        }
        if (elapsed_ms)
            *elapsed_ms = exchange_ms;
    }
    return socket_guard.release();
}

int kov_socket_check_read(int socket, void*) {
    pollfd entry{socket, POLLIN | POLLRDHUP, 0};
    int ready = poll(&entry, 1, 0);
    // A descriptor that is not open does not make poll fail; it shows as POLLNVAL and is logged as
    // EBADF.
    if (ready < 0 || (entry.revents & POLLNVAL)) {
        KOV_ERROR("VPN: WSAEnumNetworkEvents() failed %d!", ready < 0 ? errno : EBADF);
        return -1;
    }
    if (ready == 0 || entry.revents == 0) {
        KOV_DUMP("VPN: no net events\n");
        return 0;
    }
    // Tested before POLLIN, as a peer's close also makes the socket readable: with both set the
    // answer is -2, not 1.
    if (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
        KOV_INFO("VPN: socket was closed\n");
        return -2;
    }
    if (entry.revents & POLLIN)
        return 1;
    KOV_WARN("VPN: no read net events\n");
    return 0;
}
