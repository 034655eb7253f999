#pragma once
// The proxy record the connect's requests go through: set from the agent's
// request, read by every request, test and upload. Its password is wiped
// when it is replaced and at the end.
#include <mutex>

#include "kov_proxy_params.h"

class KovProxyRecord {
public:
    KovProxyRecord() = default;
    ~KovProxyRecord();
    KovProxyRecord(const KovProxyRecord&) = delete;
    KovProxyRecord& operator=(const KovProxyRecord&) = delete;

    // Replaces the record (none when its host is empty or its port 0); texts
    // that fill their field are cut to end in it.
    void Set(const ProxyParams& proxy);
    // A copy of the record: the caller wipes its password.
    ProxyParams Get() const;
    bool HasHost() const;

private:
    mutable std::mutex lock_;
    ProxyParams params_{};
};
