#pragma once
// The SCEP certificate's platform store for tests that run a part without
// the service: it keeps nothing and notes each call in its call log.
#include <string>

#include "call_log.h"
#include "portal/kov_scep_store.h"

namespace kovtest {

class FakeScepStore : public IKovScepStore, public CallLog {
public:
    bool ScepStoreExported() override { Note("ScepStoreExported"); return true; }
    bool ScepStoreImported() override { Note("ScepStoreImported"); return true; }
    bool ScepStoreRemove() override { Note("ScepStoreRemove"); return true; }
    void ScepStoreForget() override { Note("ScepStoreForget"); }
    void ScepForgetReplaced(const std::string&) override { Note("ScepForgetReplaced"); }
};

}  // namespace kovtest
