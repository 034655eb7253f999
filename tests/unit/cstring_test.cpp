/*
 * Pins down the string class through what callers can observe: text, length, capacity and buffer
 * address. Where capacity is checked it is the length plus one for the terminating NUL. The cases
 * lean on the edges: empty strings, arguments that point into the string's own buffer, and
 * out-of-range counts.
 */
#include <gtest/gtest.h>

#include "CString.h"

namespace {

TEST(CString, DefaultAndAppendKeepExactCapacity) {
    CString s;
    EXPECT_EQ(s.GetCapacity(), 1);
    EXPECT_STREQ(s.GetBuffer(), "");
    CString t("xy");
    t.Append("abc");
    EXPECT_EQ(t.GetLength(), 5);
    EXPECT_EQ(t.GetCapacity(), 6);
    char* before = t.GetBuffer();
    // Appending nothing must not reallocate, so a pointer taken from GetBuffer() stays valid
    // across it.
    t.Append("");
    EXPECT_EQ(t.GetBuffer(), before);
    EXPECT_STREQ((CString("ab") + CString("cd")).GetBuffer(), "abcd");
}

TEST(CString, EmptiedStringReadsAsEmptyText) {
    CString s("abc");
    s.Empty();
    ASSERT_NE(s.GetBuffer(), nullptr);
    EXPECT_STREQ(s.GetBuffer(), "");
    EXPECT_TRUE(s == "");
    CString copy(s);
    EXPECT_EQ(copy.GetCapacity(), 1);
}

TEST(CString, SelfAssignmentAndSelfAppend) {
    CString s("abc");
    CString& same = s;
    s = same;
    EXPECT_STREQ(s.GetBuffer(), "abc");
    s += s;
    EXPECT_STREQ(s.GetBuffer(), "abcabc");
    // The argument points into the buffer that the append has to outgrow, so its text must be read
    // before the old buffer is given up.
    s.Append(s.GetBuffer() + 3);
    EXPECT_STREQ(s.GetBuffer(), "abcabcabc");
    s = s.GetBuffer() + 6;
    EXPECT_STREQ(s.GetBuffer(), "abc");
}

TEST(CString, Compare) {
    EXPECT_EQ(CString("abc").Compare("ab"), 1);
    EXPECT_EQ(CString("ABC").CompareNoCase("abd"), 'C' - 'D');
    EXPECT_EQ(CString("abc").CompareNoCase("ABC"), 0);
    EXPECT_EQ(CString("").Compare(""), 0);
    EXPECT_TRUE(CString("x") != "y");
}

TEST(CString, Extraction) {
    CString s("hello");
    EXPECT_STREQ(s.Left(-3).GetBuffer(), "");
    EXPECT_STREQ(s.Left(10).GetBuffer(), "hello");
    EXPECT_STREQ(s.Left(2).GetBuffer(), "he");
    EXPECT_STREQ(s.Right(3).GetBuffer(), "llo");
    EXPECT_EQ(s.Find('l'), 2);
    EXPECT_EQ(CString("").Find('a'), -1);
}

TEST(CString, ReplaceDoesNotLoop) {
    CString s("aba");
    // The scan must resume behind the inserted text; rescanning it would find "a" again without
    // end. Five characters plus the NUL give capacity 6.
    s.Replace("a", "aa");
    EXPECT_STREQ(s.GetBuffer(), "aabaa");
    EXPECT_EQ(s.GetCapacity(), 6);
    s.Replace("", "x");
    EXPECT_STREQ(s.GetBuffer(), "aabaa");
    s.Replace("aa", "");
    EXPECT_STREQ(s.GetBuffer(), "b");
}

TEST(CString, Trims) {
    CString a("x \t\n");
    EXPECT_STREQ(a.TrimRight().GetBuffer(), "x");
    CString b("x\r\n");
    // Carriage return is not in the trimmed set, so it stops the trim.
    EXPECT_STREQ(b.TrimRight().GetBuffer(), "x\r");
    CString c(" \t y");
    EXPECT_STREQ(c.TrimLeft().GetBuffer(), "y");
    CString d("  ");
    EXPECT_STREQ(d.TrimLeft().GetBuffer(), "");
}

TEST(CString, Format) {
    CString s("old");
    s.Format("%s", "");
    EXPECT_STREQ(s.GetBuffer(), "");
    s.Format("%d-%s", 42, "x");
    EXPECT_STREQ(s.GetBuffer(), "42-x");
    EXPECT_EQ(s.GetCapacity(), 5);
}

}  // namespace
