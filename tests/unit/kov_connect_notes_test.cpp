// The connect notes' rule for the error the agent must show: one status
// reply takes it, its level stays for the replies after it.
#include <gtest/gtest.h>

#include "kov_connect_notes.h"

namespace {

TEST(ConnectNotesTest, TheMustShowErrorIsTakenOnceAndItsLevelStays) {
    struct Case {
        const char* text;
        bool levelInfo;
        const char* taken;
    } cases[] = {
        {"Device is quarantined", false, "Device is quarantined"},
        {"Device is out of quarantine", true, "Device is out of quarantine"},
        {nullptr, true, ""},
    };
    for (const Case& c : cases) {
        KovConnectNotes notes;
        notes.NoteMustShowError(c.text, c.levelInfo);
        CString text;
        // The flag starts as the opposite of what the row expects, so the check passes only if the
        // call writes the level.
        bool levelInfo = !c.levelInfo;
        notes.TakeMustShowError(text, levelInfo);
        EXPECT_EQ(text, c.taken);
        EXPECT_EQ(levelInfo, c.levelInfo);

        // The flag is turned round again while text keeps the first error. An empty text after
        // this call therefore shows that the call clears the caller's string.
        levelInfo = !c.levelInfo;
        notes.TakeMustShowError(text, levelInfo);
        EXPECT_EQ(text, "") << "the second reply shows nothing";
        EXPECT_EQ(levelInfo, c.levelInfo);
        EXPECT_EQ(notes.MustShowLevelInfo(), c.levelInfo);
    }
}

// Only the latest error is kept, text and level together. levelInfo starts false, so the true at
// the end must come from the second note.
TEST(ConnectNotesTest, ANewErrorReplacesOneNotTakenYet) {
    KovConnectNotes notes;
    notes.NoteMustShowError("first", false);
    notes.NoteMustShowError("second", true);
    CString text;
    bool levelInfo = false;
    notes.TakeMustShowError(text, levelInfo);
    EXPECT_EQ(text, "second");
    EXPECT_TRUE(levelInfo);
}

}  // namespace
