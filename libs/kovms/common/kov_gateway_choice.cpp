// The preferred and the chosen gateway's texts, under the choice's lock.
#include "kov_gateway_choice.h"

namespace {

// Lets the setters take null as "no text", so that a null pointer never reaches a CString
// assignment.
const char* or_empty(const char* text) { return text ? text : ""; }

}  // namespace

// Returned by value, so the caller never holds a reference to a text that another thread may
// replace.
CString KovGatewayChoice::PreferredName() const {
    std::lock_guard lock(textLock_);
    return preferredName_;
}

void KovGatewayChoice::SetPreferredName(const char* gateway) {
    std::lock_guard lock(textLock_);
    preferredName_ = or_empty(gateway);
}

CString KovGatewayChoice::PreferredAddress() const {
    std::lock_guard lock(textLock_);
    return preferredAddress_;
}

void KovGatewayChoice::SetPreferredAddress(const char* address) {
    std::lock_guard lock(textLock_);
    preferredAddress_ = or_empty(address);
}

// The flag is kept apart from the text: an empty string still counts as a pending choice, while
// null withdraws one.
void KovGatewayChoice::SetPendingManual(const char* gateway) {
    std::lock_guard lock(textLock_);
    pendingManual_ = or_empty(gateway);
    manualPending_ = gateway != nullptr;
}

// Reading and clearing under one lock hands each choice to a single caller. When none is pending,
// the caller's text is left untouched.
bool KovGatewayChoice::TakePendingManual(CString& gateway) {
    std::lock_guard lock(textLock_);
    if (!manualPending_)
        return false;
    gateway = pendingManual_;
    pendingManual_.Empty();
    manualPending_ = false;
    return true;
}

CString KovGatewayChoice::PreferredTunnelIpv4() const {
    std::lock_guard lock(textLock_);
    return tunnelIpv4_;
}

CString KovGatewayChoice::PreferredTunnelIpv6() const {
    std::lock_guard lock(textLock_);
    return tunnelIpv6_;
}

// Each family is set under its own lock, so a reader fetching both may see a new IPv4 address
// beside the old IPv6 one.
void KovGatewayChoice::SetPreferredTunnelIpv4(const char* address) {
    std::lock_guard lock(textLock_);
    tunnelIpv4_ = or_empty(address);
}

void KovGatewayChoice::SetPreferredTunnelIpv6(const char* address) {
    std::lock_guard lock(textLock_);
    tunnelIpv6_ = or_empty(address);
}

CString KovGatewayChoice::ManualGateway() const {
    std::lock_guard lock(textLock_);
    return manualGateway_;
}

// Independent of the pending choice: TakePendingManual does not change this text.
void KovGatewayChoice::SetManualGateway(const char* gateway) {
    std::lock_guard lock(textLock_);
    manualGateway_ = or_empty(gateway);
}
