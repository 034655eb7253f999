#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>

#include "kov_log_ring.h"

namespace {

struct Stored {
    std::string text;
    uint32_t stamp_at;
    int64_t time_ns;
};

kov_log_line line_of(const Stored& s) {
    return kov_log_line{s.text.data(), static_cast<uint32_t>(s.text.size()), s.stamp_at, s.time_ns};
}

Stored pop_one(KovLogRing& ring) {
    Stored out{"<empty>", 0, 0};
    bool popped = ring.pop([&](const kov_log_line& line) {
        out = Stored{std::string(line.text, line.length), line.stamp_at, line.time_ns};
    });
    EXPECT_TRUE(popped);
    return out;
}

// Text of the given length that tells lines apart and shows a torn copy.
std::string text_for(uint64_t n, size_t length) {
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i)
        text[i] = static_cast<char>('!' + (n * 31 + i) % 90);
    return text;
}

class LogRingTest : public ::testing::Test {
protected:
    // About 4 MiB: on the heap.
    std::unique_ptr<KovLogRing> ring_ = std::make_unique<KovLogRing>();
};

TEST_F(LogRingTest, LinesComeBackInOrderWithTheirStampAndTime) {
    const Stored lines[] = {
        {"(T12) ......................Info (  42): hello\n", 6, 1718360493123000000},
        {"raw line without a stamp\n", kov_log_no_stamp, 0},
        {"", kov_log_no_stamp, 0},
        {std::string(KovLogRing::kMaxLineLength, 'x'), 0, -5},
    };
    for (const Stored& s : lines)
        ASSERT_TRUE(ring_->push(line_of(s)));
    EXPECT_EQ(ring_->size(), 4u);
    for (const Stored& s : lines) {
        Stored got = pop_one(*ring_);
        EXPECT_EQ(got.text, s.text);
        EXPECT_EQ(got.stamp_at, s.stamp_at);
        EXPECT_EQ(got.time_ns, s.time_ns);
    }
    EXPECT_EQ(ring_->size(), 0u);
    EXPECT_FALSE(ring_->pop([](const kov_log_line&) { ADD_FAILURE() << "called on an empty ring"; }));
}

TEST_F(LogRingTest, MalformedLinesAreRefusedAndNothingIsStored) {
    const std::string longest(KovLogRing::kMaxLineLength, 'a');
    const std::string too_long(KovLogRing::kMaxLineLength + 1, 'a');
    struct Case {
        const char* what;
        kov_log_line line;
    };
    const Case cases[] = {
        {"longer than a line may be", {too_long.data(), static_cast<uint32_t>(too_long.size()), kov_log_no_stamp, 0}},
        {"stamp past the end", {longest.data(), 30, 10, 0}},
        {"stamp offset near overflow", {longest.data(), 30, UINT32_MAX - 5, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(ring_->push(c.line)) << c.what;
        EXPECT_EQ(ring_->size(), 0u) << c.what;
    }
    // The stamp may end exactly at the line's end.
    EXPECT_TRUE(ring_->push({longest.data(), 30, 30 - kov_log_stamp_length, 0}));
}

// A full ring is full by its line count alone: as many of the longest lines
// fit as short ones, wherever in the buffer the ring happens to start.
TEST_F(LogRingTest, HoldsTheMostLinesOfAnyLengthWhereverItStarts) {
    const std::string longest(KovLogRing::kMaxLineLength, 'L');
    const std::string mid(1000, 'M');
    for (size_t shift : {0u, 1u, 7u, 1500u, 2046u}) {
        ring_->clear();
        // Move the ring's start by pushing and popping lines of mixed length
        // while one line stays in (an empty ring starts over at the front).
        ASSERT_TRUE(ring_->push(line_of({"keep", kov_log_no_stamp, 0})));
        for (size_t i = 0; i < shift; ++i) {
            ASSERT_TRUE(ring_->push(line_of({i % 2 ? mid : longest, kov_log_no_stamp, 0})));
            pop_one(*ring_);
        }
        while (ring_->size() < KovLogRing::kMaxLines)
            ASSERT_TRUE(ring_->push(line_of({longest, kov_log_no_stamp, 0}))) << "shift " << shift;
        EXPECT_FALSE(ring_->push(line_of({"x", kov_log_no_stamp, 0}))) << "shift " << shift;
        EXPECT_EQ(ring_->size(), KovLogRing::kMaxLines);
        // Room for exactly one more after one is taken.
        pop_one(*ring_);
        EXPECT_TRUE(ring_->push(line_of({longest, kov_log_no_stamp, 0})));
        EXPECT_FALSE(ring_->push(line_of({"", kov_log_no_stamp, 0})));
    }
}

// Random pushes and pops of random lengths against a queue: the ring wraps
// around many times; it refuses a line exactly when it holds the most lines,
// and every line comes back whole and in order.
TEST_F(LogRingTest, WrapsAroundWithoutLosingOrTearingLines) {
    std::mt19937_64 random(20240614);
    std::deque<Stored> model;
    uint64_t next = 0;
    // Where each line sits: a line before the one taken before it means
    // the ring wrapped around.
    int wraps = 0;
    const char* last_at = nullptr;
    for (int step = 0; step < 200000; ++step) {
        // Phases that mostly fill and mostly empty the ring, which never
        // quite runs empty (an empty ring starts over at the front).
        const bool filling = (step / 5000) % 2 == 0;
        const bool push = model.size() < 100 || random() % 100 < (filling ? 70u : 30u);
        if (push) {
            size_t length = random() % 4 == 0 ? random() % (KovLogRing::kMaxLineLength + 1) : random() % 200;
            uint32_t stamp_at = length >= kov_log_stamp_length && random() % 2
                                    ? static_cast<uint32_t>(random() % (length - kov_log_stamp_length + 1))
                                    : kov_log_no_stamp;
            Stored s{text_for(next, length), stamp_at, static_cast<int64_t>(next)};
            ++next;
            bool stored = ring_->push(line_of(s));
            ASSERT_EQ(stored, model.size() < KovLogRing::kMaxLines) << "step " << step;
            if (stored)
                model.push_back(std::move(s));
        } else if (!model.empty()) {
            Stored got{"<empty>", 0, 0};
            ASSERT_TRUE(ring_->pop([&](const kov_log_line& line) {
                got = Stored{std::string(line.text, line.length), line.stamp_at, line.time_ns};
                wraps += last_at && line.text < last_at;
                last_at = line.text;
            }));
            ASSERT_EQ(got.text, model.front().text) << "step " << step;
            ASSERT_EQ(got.stamp_at, model.front().stamp_at);
            ASSERT_EQ(got.time_ns, model.front().time_ns);
            model.pop_front();
        }
        ASSERT_EQ(ring_->size(), model.size());
    }
    EXPECT_GE(wraps, 3);
}

}  // namespace
