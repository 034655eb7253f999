#pragma once
// Opens the TCP and UDP sockets the system's own code connects: to a name,
// an IPv4 or an IPv6 literal, directly or (TCP only) through an HTTP proxy
// tunnel. Sockets are POSIX descriptors; -1 is the invalid socket.
#include <cstdint>
#include <functional>
#include <netdb.h>

#include "kov_proxy_params.h"

enum : int {
    KOV_PROTO_TCP = 6,
    KOV_PROTO_UDP = 17,
};

// Values of the error out of kov_connect_socket / kov_util_connect_server.
enum : int {
    KOV_CONNECT_ERROR_NONE = 0,
    KOV_CONNECT_ERROR_RESOLVE = -2,  // the name could not be resolved
    KOV_CONNECT_ERROR_TIMEOUT = -3,  // the connect ran out of its waits
};

// Results of kov_util_connect_server.
enum : int {
    KOV_CONNECT_OK = 0,
    KOV_CONNECT_FAILED = -1,
    KOV_CONNECT_STOPPING = 2,  // abandoned: the tunnel is being stopped
};

inline constexpr int KOV_LARGE_SOCKET_BUFFER = 1048576;

// The control manager answers whether the tunnel is being stopped; a connect
// that is waiting gives up when it says yes. Without a query nothing stops.
using kov_tunnel_stopping_query = bool (*)();
void kov_set_tunnel_stopping_query(kov_tunnel_stopping_query query);

// A connected socket, or -1. port: the destination's port. proxy: the HTTP
// proxy record or null (UDP never goes through a proxy). proxy_status: the
// proxy's answer to CONNECT (200, 407 or -1). protocol: 6 or 17.
// recv_timeout: seconds, the TCP socket's receive time-out (0: none).
// connect_timeout: number of one-second waits for the TCP connect (0: one
// blocking connect). error: 0, -2 (name not resolved) or -3 (time-out).
// elapsed_ms: the TCP connect time or, through a proxy, the time of the
// CONNECT exchange. large_buffers 1: send and receive buffers of 1 MiB.
// The optional outs may be null. prepare, when given, is called with the
// socket before it connects.
int kov_connect_socket(const char* host, uint16_t port, const ProxyParams* proxy, int* proxy_status, int protocol,
                       int recv_timeout, int connect_timeout, int reserved1, int reserved2, int* error,
                       uint32_t* elapsed_ms, int large_buffers,
                       const std::function<void(int socket)>& prepare = nullptr);

// Connects the socket to one resolved address with at most wait_count
// one-second waits (0 or 1 allow one). 0 connected, -1 failed (error -3 when
// the waits ran out), 2 abandoned because the tunnel is being stopped.
int kov_util_connect_server(int socket, const addrinfo* address, int wait_count, int* error, uint32_t* elapsed_ms);

// 1 when the socket has data to read, 0 when it has none, -2 when the peer
// closed it, -1 when its state cannot be read. event is unused here: the
// socket itself is asked.
int kov_socket_check_read(int socket, void* event);
