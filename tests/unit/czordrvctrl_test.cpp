// The driver-control interface: start-up, registration records and the
// put-packet function that never delivers on this platform.
#include <gtest/gtest.h>

#include <cstring>

#include "CZorDrvCtrl.h"
#include "log_capture.h"

namespace {

// Gives the registration test a non-null callback; the test uses its address and does not call it.
int receive(void*, const unsigned char*, uint32_t) { return 0; }

class ZorTest : public ::testing::Test {
protected:
    // The control object and the stop event are globals, so a test must leave none behind;
    // StartBeforeInitFails depends on that. This also runs after that test, where ZorInit() was
    // not called.
    void TearDown() override { ZorRelease(); }
};

TEST_F(ZorTest, StartBeforeInitFails) {
    kovtest::LogCapture log(5);
    EXPECT_EQ(ZorStart(), 1);
    EXPECT_TRUE(log.contains("Driver control is not created!\n", 2));
    EXPECT_EQ(CZorDrvCtrl::PutPacket(nullptr, 0, nullptr), 1);
}

TEST_F(ZorTest, InitStartStop) {
    ASSERT_EQ(ZorInit(), 0);
    ASSERT_NE(g_zorDrvCtrl, nullptr);
    ASSERT_NE(g_zorStopEvent, nullptr);
    EXPECT_FALSE(g_zorStopEvent->is_set());
    EXPECT_EQ(g_zorDrvCtrl->GetState(), uint32_t{ZOR_STATE_INITIALIZED});
    // Bytes 12 and 13 of an Ethernet header hold the EtherType; 0x0800 means IPv4.
    EXPECT_EQ(g_zorDrvCtrl->GetFrameBuffer()[12], 0x08);
    EXPECT_EQ(g_zorDrvCtrl->GetFrameBuffer()[13], 0x00);
    EXPECT_EQ(ZorStart(), 0);
    EXPECT_EQ(g_zorDrvCtrl->GetState(), uint32_t{ZOR_STATE_STARTED});
    // The result tells the states apart: 1 without a control object, -1 once it is started.
    EXPECT_EQ(CZorDrvCtrl::PutPacket(nullptr, 0, nullptr), -1);
    g_zorDrvCtrl->Stop();
    EXPECT_EQ(g_zorDrvCtrl->GetState(), uint32_t{ZOR_STATE_STOPPED});
    EXPECT_EQ(g_zorDrvCtrl->IsStopped(), 1u);
    EXPECT_EQ(g_zorDrvCtrl->GetDeviceFd(), -1);
}

TEST_F(ZorTest, StartExChecksTheTableButStillStarts) {
    ASSERT_EQ(ZorInit(), 0);
    kovtest::LogCapture log(5);
    // Size 8 is below the minimum. The problem is only logged and the result stays 0, so a caller
    // cannot detect it from the return value.
    ZorServiceCallbackTable small{8, 0, nullptr};
    EXPECT_EQ(ZorStartEx(&small), 0);
    EXPECT_TRUE(log.contains("Service callback table size 8 is too small!\n"));
    EXPECT_EQ(ZorStartEx(nullptr), 0);
    EXPECT_TRUE(log.contains("Service callback table is empty!\n"));
}

TEST_F(ZorTest, RegisterRecords) {
    ASSERT_EQ(ZorInit(), 0);
    int context = 0;
    ZorRegisterIn in{16, 0, &context, &receive};
    ZorRegisterOut out{};
    out.size = 32;
    EXPECT_EQ(CZorDrvCtrl::Register(&in, &out), 1);
    EXPECT_EQ(g_zorDrvCtrl->GetReceiveCallback(), nullptr);
    // The input record is now large enough, so the next refusal comes from the output size alone:
    // 31 is refused, 32 accepted.
    in.size = 24;
    out.size = 31;
    EXPECT_EQ(CZorDrvCtrl::Register(&in, &out), 1);
    out.size = 32;
    EXPECT_EQ(CZorDrvCtrl::Register(&in, &out), 0);
    const unsigned char mac[6] = {0x02, 0x5A, 0x51, 0x01, 0x01, 0x01};
    EXPECT_EQ(0, memcmp(out.mac, mac, 6));
    EXPECT_EQ(out.putPacket, &CZorDrvCtrl::PutPacket);
    EXPECT_EQ(out.driverContext, 0u);
    EXPECT_EQ(g_zorDrvCtrl->GetCallbackContext(), &context);
    ZorRegisterIn noCallback{24, 0, &context, nullptr};
    EXPECT_EQ(CZorDrvCtrl::Register(&noCallback, &out), 1);
    EXPECT_EQ(CZorDrvCtrl::Register(nullptr, &out), 1);
}

TEST_F(ZorTest, SecondInitKeepsTheObject) {
    ASSERT_EQ(ZorInit(), 0);
    CZorDrvCtrl* first = g_zorDrvCtrl;
    // A repeated init succeeds without replacing the object, so pointers already taken stay valid.
    ASSERT_EQ(ZorInit(), 0);
    EXPECT_EQ(g_zorDrvCtrl, first);
}

}  // namespace
