/*
 * Checks the operating system text that COsInfo builds from the global kov_os_version, and the
 * ping helper that reports no measurements here. Init reads the global when called, so each case
 * fills it first.
 */
#include <gtest/gtest.h>

#include "COsInfo.h"
#include "CPingUtilWin10.h"
#include "kov_process_texts.h"
#include "kov_util.h"

namespace {

TEST(OsInfo, TextSkipsALeadingWindowsDot) {
    // Only "Windows." with its dot is cut off, with a large or small first letter; a plain
    // "Windows" stays whole.
    struct Case {
        const char* version;
        const char* text;
    };
    const Case cases[] = {
        {"Windows.Desktop-10.0.19041.1", "Microsoft Windows UWP Desktop-10.0.19041.1"},
        {"windows.Desktop-10.0.19041.1", "Microsoft Windows UWP Desktop-10.0.19041.1"},
        {"Linux-1.0.15063.0", "Microsoft Windows UWP Linux-1.0.15063.0"},
        {"Windows", "Microsoft Windows UWP Windows"},
        {"", "Microsoft Windows UWP "},
    };
    for (const Case& c : cases) {
        kov_strlcpy(kov_os_version, c.version, sizeof kov_os_version);
        COsInfo info;
        // Both fields get values other than zero beforehand, to show that Init clears one and
        // leaves the other alone.
        info.m_nReserved1 = 11;
        info.m_nCleared = 9;
        info.Init();
        EXPECT_STREQ(info.m_strOsText.c_str(), c.text);
        EXPECT_EQ(info.m_nOsType, 15);
        EXPECT_EQ(info.m_nCleared, 0);
        EXPECT_EQ(info.m_nReserved1, 11);
    }
    kov_os_version[0] = '\0';
}

TEST(PingUtil, MeasuresNothingOnThisPlatform) {
    int context = 0;
    pingUtilBase* ping = CreatePingUtil(&context);
    ASSERT_NE(ping, nullptr);
    ping->Measure();
    EXPECT_EQ(ping->m_pContext, &context);
    EXPECT_EQ(ping->m_nAvgLatency + ping->m_nJitter + ping->m_nPacketLoss, 0);
    EXPECT_TRUE(ping->m_strTraceRoute.IsEmpty());
    // The caller owns the object that CreatePingUtil returns.
    delete ping;
}

}  // namespace
