#pragma once
// A JSON report as its reader sees it: the top-level members in file order,
// read by python's json with a hook that refuses a key named twice.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace kovtest {

using JsonMembers = std::vector<std::pair<std::string, std::string>>;  // key, compact JSON value

// Fails the test when the file is not one JSON object or repeats a key.
inline JsonMembers read_json_report(const std::string& path) {
    int status = -1;
    std::string out = command_output("/usr/bin/python3 " + source_dir() + "/peers/json_report_check.py " + path, &status);
    EXPECT_EQ(status, 0) << path;
    JsonMembers members;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        members.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    return members;
}

inline std::vector<std::string> json_keys(const JsonMembers& members) {
    std::vector<std::string> keys;
    for (const auto& member : members)
        keys.push_back(member.first);
    return keys;
}

// The member's compact JSON value; empty when it is absent.
inline std::string json_value(const JsonMembers& members, const std::string& key) {
    for (const auto& member : members)
        if (member.first == key)
            return member.second;
    return "";
}

}  // namespace kovtest
