/*
 * Checks scan_command_line against a small program with two commands and two options. The scan
 * walks the arguments, passes each option's value to that option's handler and returns the
 * command, a help flag or an error text. Handlers write into variables of the caller, so results
 * arrive both in the returned scan and through those variables.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovplatform/command_line.h"

using namespace kovplatform;

namespace {

struct Scanned {
    CommandLineScan scan;
    std::string name;
    std::string level;
};

// A program with the commands "run" and "list", a text option and an
// option whose value must be "low" or "high".
Scanned scan(const std::vector<std::string>& arguments) {
    // The options refer to the fields of out, so it must be declared before them and outlive the
    // scan.
    Scanned out;
    const std::vector<ValueOption> options = {text_option("--name", out.name, "--name needs a name"),
                                              {"--level",
                                               [&](const std::string& value) {
                                                   // The value is stored before it is judged, so level
                                                   // holds even a refused one such as "mid".
                                                   out.level = value;
                                                   return value == "low" || value == "high";
                                               },
                                               "--level takes low or high"}};
    out.scan = scan_command_line(arguments, {"run", "list"}, options);
    return out;
}

TEST(CommandLine, TakesTheCommandAndTheOptionValues) {
    Scanned s = scan({"--name", "a b", "list", "--level", "high"});
    EXPECT_EQ(s.scan.error, "");
    EXPECT_FALSE(s.scan.help);
    EXPECT_EQ(s.scan.command, "list");
    EXPECT_EQ(s.name, "a b");
    EXPECT_EQ(s.level, "high");
}

TEST(CommandLine, HelpEndsTheReading) {
    // Neither the unknown --bogus nor the repeated run after -h is reported, since reading stops
    // at the help option.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--help"}, {"run", "-h", "--bogus"}, {"-h", "run", "run"}}) {
        Scanned s = scan(arguments);
        EXPECT_TRUE(s.scan.help) << arguments.front();
        EXPECT_EQ(s.scan.error, "") << arguments.front();
    }
}

TEST(CommandLine, RefusesWithTheReason) {
    // A second command word counts as an unknown argument. A missing value and a refused one give
    // the same text, the option's own, and a lone --level reports that text and not the missing
    // command.
    struct Case {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{}, "no command (try --help)"},
        {{"--name", "x"}, "no command (try --help)"},
        {{"run", "--bogus"}, "unknown argument: --bogus"},
        {{"run", "list"}, "unknown argument: list"},
        {{"run", "--name"}, "--name needs a name"},
        {{"run", "--name", ""}, "--name needs a name"},
        {{"run", "--level", "mid"}, "--level takes low or high"},
        {{"--level"}, "--level takes low or high"},
    };
    for (const Case& c : cases) {
        Scanned s = scan(c.arguments);
        EXPECT_EQ(s.scan.error, c.error) << testing::PrintToString(c.arguments);
        EXPECT_FALSE(s.scan.help);
    }
}

}  // namespace
