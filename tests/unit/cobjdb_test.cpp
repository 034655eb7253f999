/*
 * Checks how CObjDB takes in XML text, gives access to the parsed tree and lets go of it. SetDoc
 * first refuses text holding a closing html tag, logging it with the secrets masked, and then
 * parses; look-ups, edits and CObjIter work on the resulting tree. A failed SetDoc leaves no root
 * from the document before it.
 */
#include <gtest/gtest.h>

#include <string>

#include "CObjDB.h"
#include "kov_log.h"
#include "log_capture.h"

namespace {

TEST(CObjDB, RefusesHtmlAndMasksSecretsInTheLogLine) {
    // The level is global to the process, so the test sets it to 4 again at its end.
    kov_debug_level = 5;
    kovtest::LogCapture log(kovtest::LogCapture::keep_level);
    CObjDB db;
    EXPECT_FALSE(CObjDB::IsCompatibleXml(nullptr));
    EXPECT_TRUE(CObjDB::IsCompatibleXml("<html><body/></HTML>"));  // case-sensitive
    // The closing tag alone is enough for a refusal. One secret is an element's text and the other
    // an attribute's value, so both kinds of masking are tried.
    const char* page = "<response><passwd>hunter2</passwd><x token=\"abc123\">1</x></response></html>";
    EXPECT_FALSE(db.SetDoc(page));
    EXPECT_EQ(db.GetDoc(), nullptr);
    EXPECT_NE(log.all().find("Found </html> tag."), std::string::npos);
    EXPECT_NE(log.all().find("Not compatible xml. Do not SetDoc."), std::string::npos);
    EXPECT_EQ(log.all().find("hunter2"), std::string::npos);
    EXPECT_EQ(log.all().find("abc123"), std::string::npos);
    kov_debug_level = 4;
}

TEST(CObjDB, SetDocReplacesTheDocumentAndKeepsErrors) {
    // Declared outside the inner block because db counts into it until its destructor has run;
    // only then can the two counts match.
    kov_mem_stats stats{};
    {
        CObjDB db(&stats);
        ASSERT_TRUE(db.SetDoc("<response><type>status</type><n>1</n></response>"));
        EXPECT_STREQ(db.GetString("type"), "status");
        EXPECT_EQ(db.GetString("none"), nullptr);
        CObj* root = db.GetRoot();
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root, db.GetRoot());
        // The name n exists already, so its value is replaced and the child count stays at 2; an
        // added node would make it 3.
        kov_obj* n = root->SetString("n", "2");
        ASSERT_NE(n, nullptr);
        EXPECT_STREQ(db.GetString("n"), "2");
        EXPECT_EQ(kov_obj_child_count(db.GetRootNode()), 2u);

        CObjIter it;
        ASSERT_TRUE(it.Init(db.GetRootNode()));
        const char* key;
        kov_obj* child;
        std::string keys;
        while (it.Next(&key, &child) == 0)
            keys += std::string(key) + ",";
        EXPECT_EQ(keys, "type,n,");

        EXPECT_FALSE(db.SetDoc("<response><type>status</type>"));
        EXPECT_EQ(db.GetRoot(), nullptr);
        EXPECT_FALSE(db.SetDoc("<r><a>1</r>"));
        EXPECT_NE(std::string(db.GetErrorText()).find("end tag </a> not found"), std::string::npos);
        ASSERT_TRUE(db.SetDoc("<r><a>1</a></r>"));
        EXPECT_STREQ(db.GetErrorText(), "");
    }
    EXPECT_EQ(stats.allocated, stats.freed);

    // With a name and no SetDoc, the object starts out with a root node of that name.
    CObjDB named(nullptr, "scep");
    ASSERT_NE(named.GetRootNode(), nullptr);
    EXPECT_STREQ(named.GetRootNode()->text, "scep");
    EXPECT_EQ(named.GetRootNode()->id, 0u);
    CObjIter none;
    EXPECT_FALSE(none.Init(nullptr));
}

}  // namespace
