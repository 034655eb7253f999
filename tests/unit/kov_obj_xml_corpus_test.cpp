// The reader against xml.etree on a corpus of documents, and the writer's
// texts against xmllint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kov_log.h"
#include "kov_obj_xml.h"
#include "test_support.h"
#include "log_capture.h"

namespace {

namespace fs = std::filesystem;
fs::path data_dir() { return fs::path(kovtest::source_dir()) / "data" / "xml"; }

// A directory iterator gives its entries in no set order, so the names are sorted to keep the
// command line and the failures in the same order on each run. Files with another extension are
// passed over, and a missing folder throws instead of giving an empty list.
std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".xml")
            files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

// Runs a command; its exit status and standard output.
int run(const std::string& command, std::string* output) {
    int status = 0;
    std::string out = kovtest::command_output(command, &status);
    if (output)
        output->append(out);
    return status;
}

// Keeps a value on one line and in one field of the dump, whose lines end in a newline and whose
// fields are parted by tabs. A null text gives the same empty field as an empty one, so the dump
// cannot tell them apart.
std::string esc(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        switch (*p) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += *p;
        }
    }
    return out;
}

// The same dump as etree_dump.py prints.
void dump(const char* key, const kov_obj* node, int depth, std::string& out) {
    // The attributes sit in a hash, whose order says nothing about the document, so they are
    // copied out and sorted by name before they are printed.
    std::vector<std::pair<std::string, std::string>> attrs;
    if (node->attributes) {
        kov_hash_iter* it = kov_hash_iter_construct(node->attributes);
        while (kov_hash_node* n = kov_hash_iter_next(it))
            attrs.emplace_back(reinterpret_cast<char*>(kov_hash_node_key(n)), reinterpret_cast<char*>(kov_hash_node_value(n)));
        kov_hash_iter_free(it);
        std::sort(attrs.begin(), attrs.end());
    }
    // One line per node: two spaces per level, then key, tag, text, id and attributes with tabs
    // between them. A node without an id shows -1, and the last field is empty when there are no
    // attributes.
    out += std::string(2 * depth, ' ') + key + "\t" + (node->tag ? node->tag : "") + "\t" + esc(node->text) + "\t" +
           (node->id == kov_obj_no_id ? std::string("-1") : std::to_string(node->id)) + "\t";
    for (size_t i = 0; i < attrs.size(); ++i)
        out += (i ? ";" : "") + attrs[i].first + "=" + esc(attrs[i].second.c_str());
    out += "\n";
    // The iterator takes a non-const node; the dump itself changes nothing in the tree.
    kov_obj_iter* it = kov_obj_iter_construct(const_cast<kov_obj*>(node));
    const char* child_key;
    kov_obj* child;
    // Children follow their parent's line one level deeper, in the order the iterator yields them,
    // so the comparison also covers the order of siblings.
    while (kov_obj_iter_next(it, &child_key, &child) == 0)
        dump(child_key, child, depth + 1, out);
    kov_obj_iter_free(it);
}

TEST(XmlCorpus, ReaderMatchesEtreeAndWriterPassesXmllint) {
    const std::vector<std::string> files = files_in(data_dir() / "valid");
    // With no files the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(files.empty());
    std::string command = "/usr/bin/python3 " + (fs::path(kovtest::source_dir()) / "peers" / "etree_dump.py").string();
    for (const auto& f : files)
        command += " " + f;
    std::string expected_all;
    ASSERT_EQ(run(command, &expected_all), 0);

    // Split the reference into one dump per file.
    std::map<std::string, std::string> expected;
    std::string current;
    size_t pos = 0;
    while (pos < expected_all.size()) {
        size_t end = expected_all.find('\n', pos);
        std::string line = expected_all.substr(pos, end - pos);
        pos = end + 1;
        // A "== " line opens the dump of the file it names. The rest of the line becomes the map
        // key, so the script has to repeat each path exactly as it was passed.
        if (line.rfind("== ", 0) == 0)
            current = line.substr(3);
        else
            expected[current] += line + "\n";
    }

    // Declared outside the loop because xmllint reads all the printed files together after it.
    kovtest::TempDir tmp;
    std::string printed_files;
    for (const auto& f : files) {
        // Fresh counts for each file tie an imbalance to the document that caused it.
        kov_mem_stats stats{};
        char error[kov_xml_error_size] = "";
        const std::string text = kovtest::read_file(f);
        kov_objdb* doc = kov_obj_xml_from_buf_base(&stats, text.c_str(), error);
        ASSERT_NE(doc, nullptr) << f << ": " << error;
        std::string actual;
        dump("-", doc->root, 0, actual);
        // A file the script did not report gives an empty expected text, which cannot match, as
        // the dump holds at least the root's line.
        EXPECT_EQ(actual, expected[f]) << f;

        char* out = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(kov_obj_xml_print_to_buf(&stats, doc->root, &out, &length), 0) << f;
        const std::string printed_path = tmp.file(fs::path(f).filename().string());
        // The length counts the closing NUL, which must not end up in the file.
        kovtest::write_file(printed_path, std::string(out, length - 1));
        printed_files += " " + printed_path;
        kov_obj_xml_free_buf(&stats, out, length);
        kov_objdb_free(doc);
        // Both the printed buffer and the document have to be released before the two counts can
        // agree.
        EXPECT_EQ(stats.allocated, stats.freed) << f;
    }
    std::string lint_output;
    // Standard error is joined to the output so that xmllint's complaints appear in the failure
    // message.
    EXPECT_EQ(run("xmllint --noout" + printed_files + " 2>&1", &lint_output), 0) << lint_output;
}

TEST(XmlCorpus, BuiltTreesPrintWellFormedXml) {
    kov_mem_stats stats{};
    kov_objdb* doc = kov_objdb_construct(&stats, "response", kov_obj_no_id);
    kov_obj* root = kov_objdb_get_root(doc);
    kov_obj_add_tag_attr(root, "status", "a \"quoted\" <value> & more");
    // A key that starts with a digit is no valid element name, and its repetition makes the writer
    // deal with a changed name and a duplicate at once.
    kov_obj_add_attribute_back(root, "1st", "digit first");
    kov_obj_add_attribute_back(root, "1st", "digit first again");
    kov_obj_add_attribute_back(root, "Product", "x<y>&\"z'");
    kov_obj_add_attribute_back(root, "member", nullptr);
    kov_obj_add_attribute_back(root, "member", "<m>");
    kov_obj* e = kov_obj_add_attribute_back(root, "entry", "name & <chars>");
    e->id = 12;
    kov_obj_add_tag_attr(e, "k", "\"'<>&");
    // Puts a digit-first key without text between an entry and a leaf whose text is empty rather
    // than null.
    kov_obj_add_attribute_back(kov_obj_add_attribute_back(e, "7z", nullptr), "leaf", "");
    kov_obj_add_attribute_back(root, "entry", nullptr);
    // At 127 characters these keys are longer than the element names the reader accepts, so such a
    // tree can be built but not parsed.
    kov_obj_add_attribute_back(root, std::string(127, 'L').c_str(), "long");
    kov_obj_add_attribute_back(root, std::string(127, 'L').c_str(), "long again");

    char* out = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(kov_obj_xml_print_to_buf(&stats, root, &out, &length), 0);
    kovtest::TempDir tmp;
    kovtest::write_file(tmp.file("built.xml"), std::string(out, length - 1));
    kov_obj_xml_free_buf(&stats, out, length);
    kov_objdb_free(doc);
    std::string lint_output;
    EXPECT_EQ(run("xmllint --noout " + tmp.file("built.xml") + " 2>&1", &lint_output), 0)
        << lint_output << kovtest::read_file(tmp.file("built.xml"));
}

TEST(XmlCorpus, TextsOutsideTheLimitsFailCleanly) {
    kovtest::LogCapture capture(kovtest::LogCapture::keep_level);
    for (const auto& f : files_in(data_dir() / "invalid")) {
        // Lines left from the previous file would otherwise satisfy the check for a log line.
        capture.clear();
        kov_mem_stats stats{};
        char error[kov_xml_error_size] = "";
        const std::string text = kovtest::read_file(f);
        EXPECT_EQ(kov_obj_xml_from_buf_base(&stats, text.c_str(), error), nullptr) << f;
        EXPECT_FALSE(capture.all().empty()) << f;
        // A failed parse returns no document to free, so it has to release by itself all it
        // allocated on the way.
        EXPECT_EQ(stats.allocated, stats.freed) << f;
    }
}

}  // namespace
