#pragma once
// The captive-portal probe: one plain HTTP GET to a probe server on port 80,
// whose status code is compared with the code an open Internet connection
// gives.

namespace kovplatform {
class Event;
}

enum : int {
    KOV_CPD_DETECTED = 0,        // the status differs from the expected one
    KOV_CPD_NOT_DETECTED = -1,   // not detected, or the probe failed
    KOV_CPD_CONNECT_TIMEOUT = -3,
    KOV_CPD_CONNECTION_LOST = -4,  // the connection ended before a decision
    KOV_CPD_CANCELLED = -5,      // the cancel event was set
    KOV_CPD_NEED_MORE = 1,       // (verdict only) the answer is not complete
};

inline constexpr int KOV_CPD_PORT = 80;
inline constexpr int KOV_CPD_BUFFER_SIZE = 8192;

// host: probe server name or address; path: request path; expected_status:
// the status of an open connection; match_text: text that confirms the real
// probe server answered (empty or null for none); status_out: the answer's
// status, or the C run-time error number after a failed receive;
// recv_timeout (each wait for the answer) and connect_timeout in seconds, 0
// for no limit; cancel: an event that ends the connect or the wait for the
// answer at once (KOV_CPD_CANCELLED), or null. One of the results above.
// Only the name lookup is not cancellable (bounded by the resolver's own
// time-outs).
int kov_captive_portal_detection(const char* host, int reserved, const char* path, int expected_status,
                                 const char* match_text, int* status_out, int recv_timeout, int connect_timeout,
                                 const kovplatform::Event* cancel = nullptr);

// Verdict on the NUL-terminated answer received so far: KOV_CPD_DETECTED,
// KOV_CPD_NOT_DETECTED (also for an answer that is not HTTP or has no
// status) or KOV_CPD_NEED_MORE. *status receives the status once it is read.
int kov_captive_reply_verdict(const char* text, int expected_status, const char* match_text, int* status);
