// UrlEncode against an independent decoder: Python's unquote_plus must give
// back the input for every byte value.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hex.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

// Decodes each line of encoded text with urllib.parse.unquote_plus (Latin-1,
// so that every byte maps to one character) and prints the bytes in hex.
std::string python_unquote_hex(const std::string& lines) {
    kovtest::TempDir dir;
    std::string input = dir.file("encoded.txt");
    kovtest::write_file(input, lines);
    std::string command =
        "/usr/bin/python3 -c 'import sys,urllib.parse\n"
        "for line in open(sys.argv[1]).read().splitlines():\n"
        "    print(urllib.parse.unquote_plus(line, encoding=\"latin-1\").encode(\"latin-1\").hex())' " +
        input;
    return kovtest::command_output(command);
}

std::string hex(const std::string& bytes) {
    return kovtest::hex(bytes.data(), bytes.size());
}

TEST(ServiceUrlEncode, EveryByteDecodesBackWithPython) {
    kovtest::ServiceStateDir dir;
    kovtest::TestService service;
    std::string encodedLines;
    std::string expected;
    std::string all;
    for (int byte = 1; byte < 256; ++byte) {
        std::string text(1, static_cast<char>(byte));
        all += text;
        char out[8];
        ASSERT_TRUE(service.UrlEncode(text.c_str(), out, sizeof out)) << byte;
        encodedLines += std::string(out) + "\n";
        expected += hex(text) + "\n";
    }
    char whole[3 * 256];
    ASSERT_TRUE(service.UrlEncode(all.c_str(), whole, sizeof whole));
    encodedLines += std::string(whole) + "\n";
    expected += hex(all) + "\n";
    EXPECT_EQ(python_unquote_hex(encodedLines), expected);
}

TEST(ServiceUrlEncode, ExampleAndBounds) {
    kovtest::ServiceStateDir dir;
    kovtest::TestService service;
    char out[16];
    ASSERT_TRUE(service.UrlEncode("a b&c", out, sizeof out));
    EXPECT_STREQ(out, "a+b%26c");
    // "a&" needs 5 bytes: a buffer of 4 would cut inside the escape.
    char small[4] = {'z', 'z', 'z', 'z'};
    {
        // The text may be a password: the failure says so without it.
        kovtest::LogCapture log;
        EXPECT_FALSE(service.UrlEncode("a&", small, sizeof small));
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"CKovMSService::UrlEncoding(): failed to url encode ******\n"});
    }
    EXPECT_STREQ(small, "");
    char exact[5];
    EXPECT_TRUE(service.UrlEncode("a&", exact, sizeof exact));
    EXPECT_STREQ(exact, "a%26");
    EXPECT_FALSE(service.UrlEncode(nullptr, out, sizeof out));
    EXPECT_FALSE(service.UrlEncode("x", nullptr, 4));
}

}  // namespace
