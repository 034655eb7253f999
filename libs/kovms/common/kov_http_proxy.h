#pragma once
// The HTTP proxy tunnel: "CONNECT host:port HTTP/1.1" on a socket that is
// connected to the proxy.
#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

inline constexpr size_t KOV_PROXY_BUFFER_SIZE = 8192;

// 0 when the tunnel is open (status 200), -1 otherwise: status 407 when the
// proxy asks for authentication, -1 after another complete answer, untouched
// when the connection failed first. bracket non-zero writes the destination
// in square brackets (an IPv6 literal). proxy_address is only named in a
// failure log line and may be null. Basic authorisation is sent only when
// user and password are both non-empty.
int kov_http_proxy_connect(int socket, const char* dest_name, unsigned char bracket, uint16_t dest_port,
                           const sockaddr* proxy_address, uint16_t proxy_port, const char* proxy_user,
                           const char* proxy_password, int* status);

// Verdict on the answer received so far (length bytes of text):
// 200 the header is complete and its status line is "HTTP/1.x 200";
// 407 the status line says 407 (known before the header ends);
// -1 a complete header with another status, or a status line that is not
//    HTTP/1.x;
// 0 more is needed.
int kov_http_proxy_reply_verdict(const char* text, size_t length);

// Length of the header including its blank line, or 0 when it is not complete.
size_t kov_http_header_length(const char* text, size_t length);
