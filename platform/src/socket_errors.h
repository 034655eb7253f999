#pragma once
// What the kernel reports of a datagram socket's failed sends.
//
// Unasked, the kernel takes a datagram that the outer link's queue drops
// (a full shaping queue, above all) as sent: the send returns success and
// only a system-wide counter knows. Asked, the send fails with ENOBUFS, and
// ICMP errors and local errors (a datagram too long for the path) are kept
// on the socket's error queue as well, which must then be read: while it
// holds anything the socket polls as ready.
namespace kovplatform {

// Asks for the errors of every send (IP_RECVERR, and IPV6_RECVERR on an
// IPv6 socket). False for a socket that is not an IP one, or when the
// kernel refused: then its error queue must never be read.
bool report_send_errors(int fd);

// Reads and discards what the error queue of a socket that reports its
// send errors holds; returns how many.
int drain_error_queue(int fd);

}  // namespace kovplatform
