/*
 * Runs short XML texts through the reader and the writer and compares the printed form, the tree
 * in between, and the log lines of texts that are refused. The fixture owns one document and its
 * memory counts: parse replaces the document, print writes a tree, and roundtrip joins the two.
 * Node pointers are good until the next parse, which frees the tree they belong to. After each
 * test the document is freed and the counts must balance, so a leak on a success or a failure path
 * fails the test that caused it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kov_log.h"
#include "kov_obj_xml.h"
#include "log_capture.h"

namespace {

const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

class XmlTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The document may be null here, when a test's last parse failed.
        kov_objdb_free(doc);
        EXPECT_EQ(stats.allocated, stats.freed);
    }
    kov_obj* parse(const std::string& text) {
        kov_objdb_free(doc);
        // The array starts out uninitialised, so it is emptied before each parse and holds nothing
        // useful before the first one.
        error[0] = '\0';
        doc = kov_obj_xml_from_buf_base(&stats, text.c_str(), error);
        return kov_objdb_get_root(doc);
    }
    std::string print(const kov_obj* root) {
        char* text = nullptr;
        uint32_t length = 0;
        if (kov_obj_xml_print_to_buf(&stats, root, &text, &length) != 0)
            return "<failed>";
        // The reported length includes the closing NUL, hence one character less.
        std::string out(text, length - 1);
        kov_obj_xml_free_buf(&stats, text, length);
        return out;
    }
    std::string roundtrip(const std::string& text) {
        kov_obj* root = parse(text);
        return root ? print(root) : "<failed>";
    }
    kov_mem_stats stats{};
    kov_objdb* doc = nullptr;
    char error[kov_xml_error_size];
};

TEST_F(XmlTest, PrintTable) {
    struct Case { const char* in; std::string out; };
    // A second "b" is printed with the suffix "___0", while repeated "member" elements keep their
    // plain name. A leaf such as b loses its id and k, whereas an entry keeps its name and id. The
    // unknown reference "&foo;" is kept as text, so its ampersand is escaped on the way out.
    const Case cases[] = {
        {"<a><b>1</b><b>2</b></a>", "<a>\n\t<b>1</b>\n\t<b___0>2</b___0>\n</a>\n"},
        {"<r><entry name=\"g1\" id=\"3\"><ip>1.2.3.4</ip></entry></r>",
         "<r>\n\t<entry name=\"g1\" id=\"3\">\n\t\t<ip>1.2.3.4</ip>\n\t</entry>\n</r>\n"},
        {"<r><member>x</member><member>y</member></r>", "<r>\n\t<member>x</member>\n\t<member>y</member>\n</r>\n"},
        {"<r><b id=\"4\" k=\"v\">t</b></r>", "<r>\n\t<b>t</b>\n</r>\n"},
        {"<r><b></b><c/></r>", "<r>\n\t<b/>\n\t<c/>\n</r>\n"},
        {"<response>hello</response>", "<response>\n\t<response>hello</response>\n</response>\n"},
        {"<r><1>one</1></r>", "<r>\n\t<Number1>one</Number1>\n</r>\n"},
        {"<r><Product>abc</Product></r>", "<r>\n\t<Product name=\"abc\"/>\n</r>\n"},
        {"<r><entry name=\"e\"/></r>", "<r>\n\t<entry name=\"e\"/>\n</r>\n"},
        {"<r>\n  <v>a &amp;b &foo; c</v>\n</r>", "<r>\n\t<v>a &amp;b &amp;foo; c</v>\n</r>\n"},
        {"<r><v>&lt;&gt;&quot;&apos;</v></r>", "<r>\n\t<v>&lt;&gt;&quot;'</v>\n</r>\n"},
        {"<r x=\"1\"><a/></r>", "<r x=\"1\" >\n\t<a/>\n</r>\n"},
        {"<r name=\"n\" id=\"7\"></r>", "<r>\n</r>\n"},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r><!-- c --><a>1</a><!-- d --><b/></r><!-- after -->",
         "<r>\n\t<a>1</a>\n\t<b/>\n</r>\n"},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r><!-- c --><a>1</a> <!-- d --> <b/></r>\n",
         "<r>\n\t<a>1</a>\n\t<b/>\n</r>\n"},
        {"<r><x><y><z>deep</z></y></x></r>", "<r>\n\t<x>\n\t\t<y>\n\t\t\t<z>deep</z>\n\t\t</y>\n\t</x>\n</r>\n"},
    };
    for (const Case& c : cases) {
        // The rows leave out the XML declaration, which the writer puts before each successful
        // output.
        std::string expected = c.out == "<failed>" ? c.out : decl + c.out;
        EXPECT_EQ(roundtrip(c.in), expected) << c.in;
    }
}

TEST_F(XmlTest, ModelOfElements) {
    kov_obj* r = parse("<r><entry name=\"g1\" id=\"3\" k=\"v\"><ip>x</ip></entry><b id=\"9\">t</b></r>");
    ASSERT_NE(r, nullptr);
    // The first entry already carries an index in its key, unlike b, which is found under its bare
    // name.
    kov_obj* e = kov_obj_get_value(r, "entry___0");
    ASSERT_NE(e, nullptr);
    // The name attribute becomes the node's text and id its number; the remaining attribute k is
    // kept as a tag attribute.
    EXPECT_STREQ(e->text, "g1");
    EXPECT_EQ(e->id, 3u);
    EXPECT_STREQ(kov_obj_get_tag_attr(e, "k"), "v");
    EXPECT_STREQ(kov_obj_get_string(e, "ip", nullptr), "x");
    kov_obj* b = kov_obj_get_value(r, "b");
    // A plain element with nothing but text drops its attributes: the 9 is not stored and no
    // attribute table is made.
    EXPECT_EQ(b->id, kov_obj_no_id);
    EXPECT_EQ(b->attributes, nullptr);

    r = parse("<r><b></b><c/></r>");
    // The tree tells an element with an empty body (null text) from a self-closed one (empty
    // text), although both print as self-closed.
    EXPECT_EQ(kov_obj_get_value(r, "b")->text, nullptr);
    EXPECT_STREQ(kov_obj_get_value(r, "c")->text, "");
}

TEST_F(XmlTest, LimitsAndMalformedTextsFailWithLogLine) {
    // Gives e a name, an id and n further attributes. The child x keeps e from being a plain leaf.
    auto attrs = [](int n) {
        std::string s = "<r><e name=\"n\" id=\"1\"";
        for (int i = 0; i < n; ++i)
            s += " a" + std::to_string(i) + "=\"v\"";
        return s + "><x/></e></r>";
    };
    // Puts n "d" elements between r and the leaf x. With n = 255, r and the d elements make 256
    // open levels and pass; one more is refused.
    auto nest = [](int n) {
        std::string s = "<r>";
        for (int i = 0; i < n; ++i)
            s += "<d>";
        s += "<x/>";
        for (int i = 0; i < n; ++i)
            s += "</d>";
        return s + "</r>";
    };
    // The log text is a fragment to look for and matters just for the rows that must fail.
    struct Case { std::string text; bool ok; const char* log; };
    // Most limits come in pairs, the longest text that passes and the next one that fails: 62 and
    // 63 characters for an element name, 31 and 32 for an attribute key, 262143 and 262144 for a
    // text. An ordinary attribute value stops at 1022, while a name may have 1023. Value lengths
    // 1023 and 1024 fail with different messages, so both are listed.
    const Case cases[] = {
        {"<r><" + std::string(62, 'n') + ">1</" + std::string(62, 'n') + "></r>", true, ""},
        {"<r><" + std::string(63, 'n') + ">1</" + std::string(63, 'n') + "></r>", false, "Failed to parse begin tag"},
        {attrs(20), true, ""},
        {attrs(21), false, "Too many tag attriutes!"},
        {"<r><e " + std::string(31, 'k') + "=\"v\"><x/></e></r>", true, ""},
        {"<r><e " + std::string(32, 'k') + "=\"v\"><x/></e></r>", false, "is too long"},
        {"<r><e k=\"" + std::string(1022, 'v') + "\"><x/></e></r>", true, ""},
        {"<r><e k=\"" + std::string(1023, 'v') + "\"><x/></e></r>", false, "value overflowed"},
        {"<r><e name=\"" + std::string(1023, 'v') + "\"><x/></e></r>", true, ""},
        {"<r><e k=\"" + std::string(1024, 'v') + "\"><x/></e></r>", false, "is too long"},
        {"<r><t>" + std::string(262143, 't') + "</t></r>", true, ""},
        {"<r><t>" + std::string(262144, 't') + "</t></r>", false, "value overflowed"},
        {nest(255), true, ""},
        {nest(256), false, "nesting deeper than 256"},
        {"<r><a>1</a>", false, "Corrupted XML buffer, missing </r>"},
        {"<r/>", false, "Corrupted XML buffer"},
        {"<r x=\"1\"/>", false, "Corrupted XML buffer"},
        {"<r><a>1</r>", false, "end tag </a> not found"},
        {"<r><a</r>", false, "end tag </a</r> not found"},
        {"<r><x/><a b=\"1\" </r>", false, "key '</r' not complete!"},
        {"<r><e k=\"v</r>", false, "not complete"},
        {"<r><e k></e></r>", false, "key 'k' not complete!"},
        {"<r><!-- open </r>", false, "Missing end of comment!"},
        {"<r><x/><!-- open </r>", false, "end tag </r> not found"},
        {"<r>< >x</ ></r>", false, "end tag is invalid"},
        {"< >x</>", false, "stack overflow in XML file: < >x</>"},
        {"<><x/></>", false, "stack overflow in XML file: <><x/></>"},
        {"< >x</a>", false, "end tag is invalid"},
        {"<?xml version=\"1.0\"", false, "Corrupted XML buffer"},
        {"no markup", false, "Corrupted XML buffer"},
        {"<a><x/></a><b><x/></b>", false, "content after the root"},
        {"", false, "Corrupted XML buffer"},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps the message of an earlier failure from matching.
        kovtest::LogCapture log(kovtest::LogCapture::keep_level);
        kov_obj* root = parse(c.text);
        // Some texts run to a quarter of a million characters, so the messages show just their
        // beginning.
        EXPECT_EQ(root != nullptr, c.ok) << c.text.substr(0, 80);
        if (!c.ok) {
            EXPECT_NE(log.all().find(c.log), std::string::npos) << c.text.substr(0, 80) << "\nlog: " << log.all();
        }
    }
}

TEST_F(XmlTest, ErrorTextIsBoundedAndNamesTheMissingEndTags) {
    // Opens 200 levels and closes none of them, so many end tags are missing at once. The error
    // text must still end within its array and name the innermost element, level199.
    std::string text = "<r>";
    for (int i = 0; i < 200; ++i)
        text += "<level" + std::to_string(i) + ">";
    parse(text + "</r>");
    EXPECT_EQ(doc, nullptr);
    EXPECT_LT(strlen(error), kov_xml_error_size);
    EXPECT_NE(std::string(error).find("end tag </level199> not found"), std::string::npos);
}

TEST_F(XmlTest, WriterMeasuresAndRefusesShortBuffers) {
    kov_obj* r = parse("<r><v>a&amp;b</v></r>");
    ASSERT_NE(r, nullptr);
    size_t needed = 0;
    // Without a cursor the writer stores nothing and reports the size. That size has no room for a
    // NUL, unlike the length from kov_obj_xml_print_to_buf: the full buffer is compared with the
    // bare text below.
    ASSERT_EQ(kov_obj_xml_do_print_xml(r, nullptr, &needed), 0);
    std::string buf(needed, '\0');
    char* cursor = buf.data();
    // One byte short must be refused. The call works on the cursor and the remaining count, so
    // both are set again before the next try.
    size_t remaining = needed - 1;
    EXPECT_EQ(kov_obj_xml_do_print_xml(r, &cursor, &remaining), -1);
    cursor = buf.data();
    remaining = needed;
    EXPECT_EQ(kov_obj_xml_do_print_xml(r, &cursor, &remaining), 0);
    // Nothing left over shows that the measured size and the written size are the same.
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(buf, decl + "<r>\n\t<v>a&amp;b</v>\n</r>\n");
    // Values that grow six-fold when escaped need no fixed buffer.
    kov_obj* big = kov_obj_add_attribute_back(r, "big", std::string(300000, '"').c_str());
    ASSERT_NE(big, nullptr);
    std::string quotes;
    for (int i = 0; i < 300000; ++i)
        quotes += "&quot;";
    EXPECT_NE(print(r).find("\t<big>" + quotes + "</big>\n"), std::string::npos);
}

}  // namespace
