/*
 * Opens a tunnel through an HTTP proxy: the CONNECT request is built in one string, sent whole and
 * wiped, and then the reply is read until a verdict on it is reached. The reader peeks at the
 * socket before it consumes anything, so bytes after the reply's blank line stay queued for the
 * tunnel's own protocol. The header-length and verdict functions keep no state and judge the text
 * they are handed, which lets the reader ask again after each piece.
 */
#include "kov_http_proxy.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <string>
#include <string_view>

#include <openssl/crypto.h>

#include "kov_base64.h"
#include "kov_log.h"
#include "kov_name_utils.h"
#include "kovplatform/secret_text.h"

namespace {

// The proxy's address as text for log lines.
std::string address_text(const sockaddr* address) {
    if (!address)
        return "(unknown)";
    char host[NI_MAXHOST];
    // getnameinfo needs the size that fits the address family. NI_NUMERICHOST keeps it to
    // formatting the number, so a log line never waits on a reverse name lookup.
    socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return "(unknown)";
    return host;
}

// The IPv4 address as a number for the log, 1 for an IPv6 proxy.
unsigned address_number(const sockaddr* address) {
    if (!address)
        return 0;
    if (address->sa_family == AF_INET6)
        return 1;
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// send may take only part of the bytes, so the loop moves on by what was taken and retries after a
// signal. MSG_NOSIGNAL turns a connection closed by the peer into a false result instead of a
// SIGPIPE that could end the process.
bool send_all(int socket, const char* bytes, size_t length) {
    while (length) {
        ssize_t sent = send(socket, bytes, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

// Appends one request line, cut at the buffer's end like the rest.
void append_line(std::string& request, const char* format, const char* a, long b = 0) {
    // A format without %ld ignores the extra argument b, so the same call serves lines with and
    // without a number. A line holds at most 1199 characters.
    char line[1200];
    snprintf(line, sizeof line, format, a, b);
    request += line;
}

}  // namespace

size_t kov_http_header_length(const char* text, size_t length) {
    std::string_view view(text, length);
    size_t end = view.find("\r\n\r\n");
    // 0 is free to mean "not complete" because a found blank line gives at least 4. A blank line
    // starting at offset 20 gives 24, the offset of the first byte after the header.
    return end == std::string_view::npos ? 0 : end + 4;
}

int kov_http_proxy_reply_verdict(const char* text, size_t length) {
    std::string_view view(text, length);
    // "HTTP/1.x NNN" followed by a blank or the line end.
    constexpr size_t kCodeEnd = 12;
    bool complete = kov_http_header_length(text, length) != 0;
    // With fewer than 13 bytes only the part that has arrived is compared: "HTT" may still become
    // a status line and gives 0, while "SSH" gives -1 at once. A header that is complete and still
    // this short has no room for a status code.
    if (view.size() < kCodeEnd + 1) {
        std::string_view prefix = std::string_view("HTTP/1.").substr(0, std::min<size_t>(view.size(), 7));
        if (view.substr(0, prefix.size()) != prefix)
            return -1;
        return complete ? -1 : 0;
    }
    if (view.substr(0, 7) != "HTTP/1." || (view[7] != '0' && view[7] != '1') || view[8] != ' ' ||
        !isdigit(static_cast<unsigned char>(view[9])) || !isdigit(static_cast<unsigned char>(view[10])) ||
        !isdigit(static_cast<unsigned char>(view[11])) || (view[12] != ' ' && view[12] != '\r'))
        return -1;
    int code = (view[9] - '0') * 100 + (view[10] - '0') * 10 + (view[11] - '0');
    // Tested before completeness, so a request for credentials is known from the status line
    // alone; a 200 has to wait for the blank line, since the tunnel's bytes begin right after it.
    if (code == 407)
        return 407;
    if (!complete)
        return 0;
    return code == 200 ? 200 : -1;
}

int kov_http_proxy_connect(int socket, const char* dest_name, unsigned char bracket, uint16_t dest_port,
                           const sockaddr* proxy_address, uint16_t proxy_port, const char* proxy_user,
                           const char* proxy_password, int* status) {
    if (!dest_name)
        return -1;
    bool with_password = proxy_password && proxy_password[0];
    // The log tells a missing, an empty and a set password apart without writing the password
    // itself.
    KOV_DEBUG("s=%d, destName=%s, nPort=%d, nProxyIP=%08x, nProxyPort=%d, proxyuser=%s, proxypass=%s\n", socket,
              dest_name, dest_port, address_number(proxy_address), proxy_port, proxy_user ? proxy_user : "NULL",
              proxy_password ? (with_password ? "(set)" : "") : "NULL");

    std::string request;
    append_line(request, bracket ? "CONNECT [%s]:%ld HTTP/1.1\r\n" : "CONNECT %s:%ld HTTP/1.1\r\n", dest_name,
                dest_port);
    append_line(request, bracket ? "Host: [%s]\r\n" : "Host: %s\r\n", dest_name);
    append_line(request, "User-Agent: %s\r\n", kov_get_qv_user_agent().c_str());
    request += "Proxy-Connection: keep-alive\r\n";
    if (proxy_user && proxy_user[0] && with_password) {
        char credentials[1024];
        snprintf(credentials, sizeof credentials, "%s:%s", proxy_user, proxy_password);
        size_t length = strlen(credentials);
        char encoded[kov_base64_encoded_size(sizeof credentials)];
        kov_base64_encode(encoded, credentials, length);
        static constexpr std::string_view kField = "Proxy-Authorization: Basic ";
        // The room for the rest up front: a buffer outgrown after the
        // credentials are in would be freed with them.
        request.reserve(request.size() + kField.size() + strlen(encoded) + 4);
        request += kField;
        request += encoded;
        request += "\r\n";
        // OPENSSL_cleanse is used because a plain memset on buffers that are about to go out of
        // scope may be optimised away.
        OPENSSL_cleanse(credentials, sizeof credentials);
        OPENSSL_cleanse(encoded, sizeof encoded);
    }
    request += "\r\n";
    if (request.size() > KOV_PROXY_BUFFER_SIZE - 1)
        request.resize(KOV_PROXY_BUFFER_SIZE - 1);
    bool sent = send_all(socket, request.data(), request.size());
    // Wiped before the result is looked at, so the failure path leaves no credentials in the
    // string either.
    kov_wipe_text(request);  // the part cut off above too
    if (!sent) {
        KOV_ERROR("Failed proxy connection to %s on %d\n", address_text(proxy_address).c_str(), proxy_port);
        return -1;
    }

    // Read the answer's header and nothing after it: what follows belongs to
    // the tunnel.
    char reply[KOV_PROXY_BUFFER_SIZE];
    size_t used = 0;
    for (;;) {
        // One byte is kept back for the terminator the log lines need. The room is used up after
        // 8191 bytes without a verdict, which ends the attempt.
        size_t room = sizeof reply - 1 - used;
        if (room == 0) {
            reply[used] = '\0';
            KOV_ERROR("Unknown proxy response: %.200s\n", reply);
            if (status)
                *status = -1;
            return -1;
        }
        // MSG_PEEK copies the bytes but leaves them in the socket; how many may be consumed is
        // known only once the blank line has been looked for.
        ssize_t peeked = recv(socket, reply + used, room, MSG_PEEK);
        if (peeked < 0 && errno == EINTR)
            continue;
        if (peeked <= 0) {
            KOV_ERROR("Failed proxy connection to %s on %d\n", address_text(proxy_address).c_str(), proxy_port);
            return -1;
        }
        // The blank line's four bytes may be split between two pieces, so the search steps back up
        // to three. With 100 bytes used, ending in "\r\n\r", and "\n" arriving next, it starts at
        // 97, finds a length of 4 and takes 97 + 4 - 100 = 1 byte.
        size_t search_from = used > 3 ? used - 3 : 0;
        size_t header = kov_http_header_length(reply + search_from, used + static_cast<size_t>(peeked) - search_from);
        size_t take = header ? search_from + header - used : static_cast<size_t>(peeked);
        size_t taken = 0;
        // Consumes exactly the counted bytes, writing them over their peeked copies at the same
        // place. A recv may return fewer than asked, hence the loop.
        while (taken < take) {
            ssize_t got = recv(socket, reply + used + taken, take - taken, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                KOV_ERROR("Failed proxy connection to %s on %d\n", address_text(proxy_address).c_str(), proxy_port);
                return -1;
            }
            taken += static_cast<size_t>(got);
        }
        used += take;
        reply[used] = '\0';

        int verdict = kov_http_proxy_reply_verdict(reply, used);
        // This can come before the blank line, so the rest of the proxy's answer may still be
        // unread in the socket.
        if (verdict == 407) {
            if (status)
                *status = 407;
            return -1;
        }
        if (verdict == 200) {
            KOV_DEBUG("Proxy connection established\n");
            if (status)
                *status = 200;
            return 0;
        }
        if (verdict == -1) {
            KOV_ERROR("Unknown proxy response: %s\n", reply);
            if (status)
                *status = -1;
            return -1;
        }
        KOV_DEBUG("Proxy connection: need to wait for newline ending.\n");
    }
}
