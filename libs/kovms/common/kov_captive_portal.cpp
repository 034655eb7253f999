#include "kov_captive_portal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "kov_connect.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kov_util.h"

namespace {

struct AddrInfoFree {
    void operator()(addrinfo* answers) const { freeaddrinfo(answers); }
};

class SocketCloser {
public:
    explicit SocketCloser(int socket) : socket_(socket) {}
    ~SocketCloser() { close(socket_); }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    int socket_;
};

// The address text of the probe server, IPv4 preferred. false when the name
// does not resolve or an IPv6-only answer cannot be printed.
bool probe_address(const char* host, std::string* text) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    char service[16];
    snprintf(service, sizeof service, "%d", KOV_CPD_PORT);
    addrinfo* raw = nullptr;
    int rc = getaddrinfo(host, service, &hints, &raw);
    std::unique_ptr<addrinfo, AddrInfoFree> answers(raw);
    if (rc != 0) {
        KOV_INFO("kov_get_ip_by_host() getaddrinfo failed with error code (%d)!\n", rc);
        KOV_ERROR("kov_captive_portal_detection() failed to resolve captive portal server:service (%s:%u)\n", host,
                  KOV_CPD_PORT);
        return false;
    }
    const in_addr* v4 = nullptr;
    const in6_addr* v6 = nullptr;
    for (addrinfo* a = answers.get(); a; a = a->ai_next) {
        if (a->ai_family == AF_INET)
            v4 = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            v6 = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    }
    char buffer[INET6_ADDRSTRLEN] = {};
    if (v6 && !inet_ntop(AF_INET6, v6, buffer, sizeof buffer)) {
        KOV_INFO("kov_captive_portal_detection() convert ipv6 address to string failed! \n");
        if (!v4)
            return false;
    }
    if (v4)
        inet_ntop(AF_INET, v4, buffer, sizeof buffer);
    *text = buffer;
    return true;
}

}  // namespace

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
    return KOV_CPD_NEED_MORE;
}

int kov_captive_portal_detection(const char* host, int, const char* path, int expected_status,
                                 const char* match_text, int* status_out, int recv_timeout, int connect_timeout) {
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

    std::string address;
    if (!probe_address(host, &address))
        return KOV_CPD_NOT_DETECTED;

    int error = 0;
    int s = kov_connect_socket(address.c_str(), KOV_CPD_PORT, nullptr, nullptr, KOV_PROTO_TCP, recv_timeout,
                               connect_timeout, 0, 0, &error, nullptr, 0);
    if (s < 0) {
        KOV_DEBUG("CPD, Connect to captive portal %s:%u Failed\n", address.c_str(), KOV_CPD_PORT);
        return error == KOV_CONNECT_ERROR_TIMEOUT ? KOV_CPD_CONNECT_TIMEOUT : KOV_CPD_NOT_DETECTED;
    }
    SocketCloser closer(s);
    linger hold{1, 30};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &hold, sizeof hold);
    send(s, request.data(), request.size(), MSG_NOSIGNAL);

    char reply[KOV_CPD_BUFFER_SIZE];
    size_t used = 0;
    for (;;) {
        ssize_t got = -1;
        errno = 0;
        if (used < sizeof reply - 1) {
            got = recv(s, reply + used, sizeof reply - 1 - used, 0);
            if (got < 0 && errno == EINTR)
                continue;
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
        int verdict = kov_captive_reply_verdict(reply, expected_status, match_text, status_out);
        if (verdict != KOV_CPD_NEED_MORE)
            return verdict;
    }
}
