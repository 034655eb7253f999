/*
 * Guards one proxy record with a mutex, so a reader's copy holds the host, user, password and port
 * of a single Set, not a mix of two.
 */
#include "kov_proxy_record.h"

#include "kov_util.h"

KovProxyRecord::~KovProxyRecord() {
    kov_wipe_bytes(params_.password, sizeof params_.password);
}

void KovProxyRecord::Set(const ProxyParams& proxy) {
    std::lock_guard lock(lock_);
    kov_wipe_bytes(params_.password, sizeof params_.password);
    params_ = proxy;
    // A host filling all 128 bytes keeps its first 127.
    params_.host[sizeof params_.host - 1] = '\0';
    params_.user[sizeof params_.user - 1] = '\0';
    params_.password[sizeof params_.password - 1] = '\0';
}

ProxyParams KovProxyRecord::Get() const {
    std::lock_guard lock(lock_);
    return params_;
}

bool KovProxyRecord::HasHost() const {
    std::lock_guard lock(lock_);
    return params_.host[0] != '\0';
}
