#pragma once
// What a fake was asked, in order: each call a line naming it, with the
// detail that tells calls apart (a path, a user, a kind). The fakes of the
// parts' services derive from it and note each call they take.
#include <mutex>
#include <string>
#include <vector>

namespace kovtest {

class CallLog {
public:
    std::vector<std::string> Asked() const {
        std::lock_guard lock(lock_);
        return asked_;
    }
    // A call starting with prefix was made.
    bool WasAsked(const std::string& prefix) const {
        for (const std::string& call : Asked())
            if (call.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    // The calls one a line, for a failure's message.
    std::string AskedText() const {
        std::string text;
        for (const std::string& call : Asked())
            text += call + "\n";
        return text;
    }

protected:
    void Note(const std::string& call) {
        std::lock_guard lock(lock_);
        asked_.push_back(call);
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> asked_;
};

}  // namespace kovtest
