#pragma once
// What the TUN channel needs of the process, checked before anything else
// of a connect: CAP_NET_ADMIN in the effective set (root has it) for the
// device, its addresses and routes, and write access to the folder of the
// machine's host lock (host_network_lock.h), or to the folder above it
// when it does not exist yet.
#include <string>

// Empty when the process has what the channel needs; else the one line
// that says what it needs, and what is missing.
std::string tun_channel_privilege_problem(const std::string& lock_folder);
