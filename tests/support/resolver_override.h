#pragma once
// The system resolver of this process and of the programs it starts, in a
// mount namespace of their own: a resolv.conf with the given text is
// mounted over the system's (which is never touched) until the object goes.
// Make it while the process has one thread; ok() is false when the
// namespace or the mount is refused.
#include <sched.h>
#include <sys/mount.h>

#include <string>

#include "test_support.h"

namespace kovtest {

class ResolverOverride {
public:
    explicit ResolverOverride(const std::string& text) {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        write_file(files_.file("resolv.conf"), text);
        ok_ = mount(files_.file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    }
    ~ResolverOverride() {
        if (ok_)
            umount2("/etc/resolv.conf", MNT_DETACH);
    }
    ResolverOverride(const ResolverOverride&) = delete;
    ResolverOverride& operator=(const ResolverOverride&) = delete;

    bool ok() const { return ok_; }

private:
    TempDir files_;
    bool ok_ = false;
};

}  // namespace kovtest
