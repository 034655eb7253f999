#pragma once
// A session of the HTTPS transport, destroyed with this object (or earlier
// by Destroy) on every path.
#include "kov_https_transport.h"

class KovHttpsSession {
public:
    explicit KovHttpsSession(IKovHttpsTransport& transport)
        : transport_(transport), handle_(transport.CreateHTTPSession()) {}
    ~KovHttpsSession() { Destroy(); }
    KovHttpsSession(const KovHttpsSession&) = delete;
    KovHttpsSession& operator=(const KovHttpsSession&) = delete;

    void Destroy() {
        if (handle_)
            transport_.DestroyHTTPSession(handle_);
        handle_ = nullptr;
    }
    // A new session in place of this one; false when none can be made.
    bool Renew() {
        Destroy();
        handle_ = transport_.CreateHTTPSession();
        return handle_ != nullptr;
    }
    void* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    IKovHttpsTransport& transport_;
    void* handle_;
};
