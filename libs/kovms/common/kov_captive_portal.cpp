/*
 * Finds out whether a network intercepts web traffic by sending a plain HTTP GET to a probe server
 * and comparing the answer with the expected one. The detection resolves the host, connects a
 * non-blocking socket, sends the request and then collects the reply in one buffer. After each
 * receive the whole text so far is judged again, until there is a verdict or the connection gives
 * nothing more. The connect and the receives wait through one poll helper, so the cancel event can
 * end either; name resolution is not covered by it.
 */
#include "kov_captive_portal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "kov_addrinfo_free.h"
#include "kovplatform/clock.h"
#include "kovplatform/event.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kov_util.h"

namespace {

// Owns the descriptor, so each return of the detection closes it. Copying is barred because two
// owners would close the same number twice.
class SocketCloser {
public:
    explicit SocketCloser(int socket) : socket_(socket) {}
    ~SocketCloser() { close(socket_); }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    int socket_;
};

// The address of the probe server on its port, IPv4 preferred. false when
// the name does not resolve or gives no address.
bool probe_address(const char* host, sockaddr_storage* address, socklen_t* length, std::string* text) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%d", KOV_CPD_PORT);
    addrinfo* raw = nullptr;
    int rc = getaddrinfo(host, service, &hints, &raw);
    // Takes the list over at once, so every return below frees it. The chosen entry points into
    // this list, which is why its address is copied out before the function ends.
    std::unique_ptr<addrinfo, AddrInfoFree> answers(raw);
    if (rc != 0) {
        KOV_INFO("kov_get_ip_by_host() getaddrinfo failed with error code (%d)!\n", rc);
        KOV_ERROR("kov_captive_portal_detection() failed to resolve captive portal server:service (%s:%u)\n", host,
                  KOV_CPD_PORT);
        return false;
    }
    const addrinfo* chosen = nullptr;
    // The first IPv4 answer ends the search; an IPv6 one is only remembered, the first of them
    // winning. IPv6, IPv6, IPv4 gives the third entry, while a list without IPv4 gives its first
    // IPv6 entry.
    for (addrinfo* a = answers.get(); a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
        if (a->ai_family == AF_INET6 && !chosen)
            chosen = a;
    }
    if (!chosen || chosen->ai_addrlen > sizeof *address)
        return false;
    std::memcpy(address, chosen->ai_addr, chosen->ai_addrlen);
    *length = chosen->ai_addrlen;
    char buffer[INET6_ADDRSTRLEN] = {};
    const void* bytes = chosen->ai_family == AF_INET
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
    inet_ntop(chosen->ai_family, bytes, buffer, sizeof buffer);
    *text = buffer;
    return true;
}

// Ready only says that poll reported something on the socket, which may be an error or a hang-up;
// the caller must ask the socket itself.
enum class Wait { Ready, TimedOut, Cancelled, Failed };

// Waits until the socket is ready for the events, the cancel event is set or
// the time-out passes (ms < 0: no limit).
Wait wait_portal_socket(int socket, short events, const kovplatform::Event* cancel, int ms) {
    pollfd entries[2] = {{socket, events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
    // The deadline is fixed once, so signals can't stretch the wait: of 5000 ms, an interruption
    // after 2000 leaves 3000 for the next poll.
    const uint64_t deadline = ms < 0 ? 0 : kovplatform::monotonic_ms() + static_cast<uint64_t>(ms);
    for (;;) {
        int left = -1;
        if (ms >= 0) {
            uint64_t now = kovplatform::monotonic_ms();
            left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        int ready = poll(entries, cancel ? 2 : 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Wait::Failed;
        // Looked at before the socket, so a cancel wins even when data has arrived at the same
        // moment.
        if (cancel && entries[1].revents)
            return Wait::Cancelled;
        if (ready == 0)
            return Wait::TimedOut;
        return Wait::Ready;
    }
}

}  // namespace

// Judges the reply received so far and can be called again as it grows. Nothing is decided before
// the blank line that ends the headers. Then the status decides first: with 200 expected, a 302
// means a portal, whatever the body says. With the right status and a match text, the text has to
// turn up somewhere in the reply; until it does, the answer is to read on.
int kov_captive_reply_verdict(const char* text, int expected_status, const char* match_text, int* status) {
    if (!strstr(text, "\r\n\r\n")) {
        KOV_DEBUG("CPD, kov_captive_portal_detection: need to wait for newline ending.\n");
        return KOV_CPD_NEED_MORE;
    }
    if (!kov_util_stristr(text, "http")) {
        KOV_ERROR("CPD, kov_captive_portal_detection: invalid HTTP response!\n");
        return KOV_CPD_NOT_DETECTED;
    }
    const char* blank = strchr(text, ' ');
    if (!blank) {
        KOV_ERROR("CPD, kov_captive_portal_detection: invalid HTTP response!\n");
        return KOV_CPD_NOT_DETECTED;
    }
    // The number after the first blank is the status: "HTTP/1.1 302 Found" gives 302. Text that is
    // no number gives 0.
    int code = atoi(blank + 1);
    KOV_DEBUG("CPD, kov_http_captive_portal_detection: status is %d\n", code);
    if (status)
        *status = code;
    if (code != expected_status) {
        KOV_DEBUG("captive portal is detected\n");
        return KOV_CPD_DETECTED;
    }
    if (!match_text || !match_text[0]) {
        KOV_DEBUG("CPD, no matching string\n");
        return KOV_CPD_NOT_DETECTED;
    }
    if (kov_util_stristr(text, match_text)) {
        KOV_DEBUG("CPD, kov_http_captive_portal_detection() - captive portal isn't detected against server.\n");
        return KOV_CPD_NOT_DETECTED;
    }
    // The status is right but the text hasn't come yet; the body may still be on its way, so this
    // is not taken for a portal.
    return KOV_CPD_NEED_MORE;
}

// The unnamed second argument is ignored; the probe goes to KOV_CPD_PORT. status_out has two
// meanings: the HTTP status once the headers are complete, but an errno value when the result is
// KOV_CPD_CONNECTION_LOST.
int kov_captive_portal_detection(const char* host, int, const char* path, int expected_status,
                                 const char* match_text, int* status_out, int recv_timeout, int connect_timeout,
                                 const kovplatform::Event* cancel) {
    if (!host || !path)
        return KOV_CPD_NOT_DETECTED;
    std::string request;
    char line[KOV_CPD_BUFFER_SIZE];
    snprintf(line, sizeof line, "GET %s HTTP/1.1\r\n", path);
    request += line;
    snprintf(line, sizeof line, "Host: %s\r\n", host);
    request += line;
    snprintf(line, sizeof line, "User-Agent: %s\r\n", kov_get_qv_user_agent().c_str());
    request += line;
    request += "Connection: Keep-Alive\r\n\r\n";
    if (request.size() > KOV_CPD_BUFFER_SIZE - 1)
        request.resize(KOV_CPD_BUFFER_SIZE - 1);

    sockaddr_storage address{};
    socklen_t address_length = 0;
    std::string address_text;
    if (!probe_address(host, &address, &address_length, &address_text))
        return KOV_CPD_NOT_DETECTED;

    // Non-blocking, so that connect returns at once and the waiting happens in poll, where the
    // time-out and the cancel event apply.
    int s = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return KOV_CPD_NOT_DETECTED;
    SocketCloser closer(s);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), address_length) != 0) {
        if (errno != EINPROGRESS) {
            KOV_DEBUG("CPD, Connect to captive portal %s:%u Failed\n", address_text.c_str(), KOV_CPD_PORT);
            return KOV_CPD_NOT_DETECTED;
        }
        // The time-out is given in seconds and poll wants milliseconds; 0 or less becomes -1,
        // which is no limit.
        Wait connected = wait_portal_socket(s, POLLOUT, cancel, connect_timeout > 0 ? connect_timeout * 1000 : -1);
        if (connected == Wait::Cancelled)
            return KOV_CPD_CANCELLED;
        int failure = 0;
        socklen_t size = sizeof failure;
        // A refused connect makes the socket writable too, so only an SO_ERROR of 0 proves that
        // the connection stands.
        if (connected != Wait::Ready || getsockopt(s, SOL_SOCKET, SO_ERROR, &failure, &size) != 0 || failure != 0) {
            KOV_DEBUG("CPD, Connect to captive portal %s:%u Failed\n", address_text.c_str(), KOV_CPD_PORT);
            return connected == Wait::TimedOut ? KOV_CPD_CONNECT_TIMEOUT : KOV_CPD_NOT_DETECTED;
        }
    }
    // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE, which by default
    // would end the process.
    send(s, request.data(), request.size(), MSG_NOSIGNAL);

    char reply[KOV_CPD_BUFFER_SIZE];
    size_t used = 0;
    for (;;) {
        ssize_t got = -1;
        // Cleared so that an orderly close or a full buffer, neither of which sets errno, doesn't
        // report an error left from an earlier call.
        errno = 0;
        // One byte stays free for the NUL. With the buffer full and still no verdict, got remains
        // -1 and the probe ends as a lost connection.
        if (used < sizeof reply - 1) {
            // Each receive waits at most recv_timeout seconds (0: no limit),
            // and never past the cancel event.
            Wait readable = wait_portal_socket(s, POLLIN, cancel, recv_timeout > 0 ? recv_timeout * 1000 : -1);
            if (readable == Wait::Cancelled)
                return KOV_CPD_CANCELLED;
            if (readable == Wait::TimedOut) {
                errno = EAGAIN;
            } else {
                // A failed wait comes here as well, and recv then decides what happened.
                got = recv(s, reply + used, sizeof reply - 1 - used, 0);
                // Readiness can prove false or a signal can interrupt; neither ends the probe, and
                // the loop waits anew.
                if (got < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
            }
        }
        if (got <= 0) {
            KOV_DEBUG("kov_http_captive_portal_detection: recv %d bytes from captive portal server.\n",
                      static_cast<int>(got));
            if (status_out)
                *status_out = errno;
            return KOV_CPD_CONNECTION_LOST;
        }
        used += static_cast<size_t>(got);
        reply[used] = '\0';
        // Judges from the start of the reply and not just the new piece, so a header end or match
        // text split between two receives is still found.
        int verdict = kov_captive_reply_verdict(reply, expected_status, match_text, status_out);
        if (verdict != KOV_CPD_NEED_MORE)
            return verdict;
    }
}
