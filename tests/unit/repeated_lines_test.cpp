// A flood of lines of one kind is told once in a while with a count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kovplatform/repeated_lines.h"

namespace {

using kovplatform::RepeatedLines;
using Lines = std::vector<std::string>;

struct Told {
    Lines lines;
    uint64_t now = 1000;
    RepeatedLines repeated{[this](const std::string& line) { lines.push_back(line); }, 5000,
                           [this] { return now; }};
};

const std::string kRefused = "packet: inbound data dropped: receive on transport: Connection refused";

TEST(RepeatedLines, AFloodOfOneKindIsToldOnceAnIntervalWithItsCount) {
    Told told;
    // 205 refused receives in a second: one line now, the count at the end.
    for (int i = 0; i < 205; ++i)
        told.repeated.say(kRefused);
    EXPECT_EQ(told.lines, Lines{kRefused});
    told.repeated.flush();
    EXPECT_EQ(told.lines, (Lines{kRefused, kRefused + " (203 more like it not shown)"}));
    // Nothing more to tell: a second flush is silent.
    told.repeated.flush();
    EXPECT_EQ(told.lines.size(), 2u);
}

TEST(RepeatedLines, ALineAfterTheIntervalCarriesTheCountOfThoseBefore) {
    Told told;
    told.repeated.say(kRefused);
    told.now += 1000;
    for (int i = 0; i < 10; ++i)
        told.repeated.say(kRefused);
    told.now += 4000;  // the interval since the first is over
    told.repeated.say(kRefused);
    told.now += 100;
    told.repeated.say(kRefused);
    EXPECT_EQ(told.lines, (Lines{kRefused, kRefused + " (10 more like it not shown)"}));
    told.repeated.flush();
    EXPECT_EQ(told.lines.back(), kRefused);  // the one untold, alone
}

TEST(RepeatedLines, KindsDifferBeyondTheirNumbersAndAreCountedApart) {
    Told told;
    const std::string too_long = "packet: inbound data dropped: datagram of 70000 bytes is longer than the buffer";
    const std::string longer = "packet: inbound data dropped: datagram of 80001 bytes is longer than the buffer";
    told.repeated.say(kRefused);
    told.repeated.say(too_long);
    told.repeated.say(longer);  // the same kind: numbers aside
    told.repeated.say(kRefused);
    told.repeated.say(kRefused);
    EXPECT_EQ(told.lines, (Lines{kRefused, too_long}));
    told.repeated.flush();
    ASSERT_EQ(told.lines.size(), 4u);
    const Lines flushed(told.lines.begin() + 2, told.lines.end());
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), kRefused + " (1 more like it not shown)"), 1);
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), longer), 1);
}

TEST(RepeatedLines, KindsBeyondTheLimitAreToldAsTheyCome) {
    Told told;
    for (size_t i = 0; i < RepeatedLines::kMaxKinds; ++i)
        told.repeated.say("kind " + std::string(i + 1, 'x'));
    const std::string more = "one kind too many";
    told.repeated.say(more);
    told.repeated.say(more);
    EXPECT_EQ(told.lines.size(), RepeatedLines::kMaxKinds + 2);
}

}  // namespace
