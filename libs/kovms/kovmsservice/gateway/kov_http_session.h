#pragma once
// The HTTP session of one gateway exchange (a login, a tunnel creation),
// made through the service and destroyed on every path.
#include "service/CKovMSService.h"

class KovHttpSession {
public:
    explicit KovHttpSession(CKovMSService* service) : service_(service), handle_(service->CreateHTTPSession()) {}
    ~KovHttpSession() { Destroy(); }
    KovHttpSession(const KovHttpSession&) = delete;
    KovHttpSession& operator=(const KovHttpSession&) = delete;
    void Destroy() {
        if (handle_)
            service_->DestroyHTTPSession(handle_);
        handle_ = nullptr;
    }
    void*& handle() { return handle_; }

private:
    CKovMSService* service_;
    void* handle_;
};
