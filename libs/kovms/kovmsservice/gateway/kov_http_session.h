#pragma once
// The HTTP session of one gateway exchange (a login, a tunnel creation),
// made through the gateway host and destroyed on every path.
#include "gateway/kov_gateway_host.h"

class KovHttpSession {
public:
    explicit KovHttpSession(IKovGatewayHost* host) : host_(host), handle_(host->CreateGatewayHttpSession()) {}
    ~KovHttpSession() { Destroy(); }
    KovHttpSession(const KovHttpSession&) = delete;
    KovHttpSession& operator=(const KovHttpSession&) = delete;
    void Destroy() {
        if (handle_)
            host_->DestroyGatewayHttpSession(handle_);
        handle_ = nullptr;
    }
    void*& handle() { return handle_; }

private:
    IKovGatewayHost* host_;
    void* handle_;
};
