#pragma once
// Netlink sockets: opened, bound and read the same way by every part of the
// host library that talks to the kernel's routing or netfilter side.
#include <cstdint>
#include <functional>
#include <span>

#include "unique_fd.h"

namespace kovplatform::detail {

// A close-on-exec netlink socket of PROTOCOL, bound to an address the kernel
// picks and to GROUPS (the mask of the first 32 groups); non-blocking when
// asked. Throws PlatformError naming WHAT ("WHAT socket", "WHAT bind").
UniqueFd open_netlink_socket(int protocol, uint32_t groups, bool nonblocking, const char* what);

// Joins GROUP, which may lie beyond the bind's mask ("WHAT membership").
void join_netlink_group(int fd, int group, const char* what);

// Reads every datagram waiting on the non-blocking socket FD and hands each
// to EACH (no more than BUFFER holds, also where FLAGS ask for MSG_TRUNC),
// until none is left. Returns true when the kernel dropped messages for
// want of room (ENOBUFS) meanwhile; any other failure throws ("WHAT
// receive").
bool drain_netlink(int fd, std::span<uint8_t> buffer, int flags,
                   const std::function<void(std::span<const uint8_t>)>& each, const char* what);

// The same, several datagrams to a system call: BUFFER is cut into slots of
// SLOT bytes (64 at most), each taking one datagram. A datagram longer
// than its slot is handed over cut, and counts as messages dropped (true).
// A read that leaves slots empty found the socket empty: a failure the
// kernel holds back until the next read (a drop among them) makes the
// socket readable again.
bool drain_netlink_batched(int fd, std::span<uint8_t> buffer, size_t slot,
                           const std::function<void(std::span<const uint8_t>)>& each, const char* what);

}  // namespace kovplatform::detail
