#include <gtest/gtest.h>

#include "Support/wired_session.h"
#include "module/av_module.h"
#include "pelx/core/session.h"

extern "C" int32_t avInitialize(int32_t nMaxNumAllowed);
extern "C" int32_t avDeInitialize(void);

namespace {

using namespace test;

constexpr uint8_t kChannel = 3;

// The application closed the session under a connection it has not stopped yet, and a new session took
// the SID and the same channel number: the connection's release leaves the new session's channel on.
TEST(AvIndexRelease, LeavesTheChannelOfALaterSessionOnTheSameSidAlone) {
    StartedCore core;
    ASSERT_EQ(avInitialize(2), 2);
    const int32_t sid = wireSession(lab::Endpoint{"127.0.0.1", 9});
    const int32_t index = _allocAVIndex(AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 1, sid, kChannel, nullptr,
                                        nullptr, nullptr, nullptr, 0);
    ASSERT_GE(index, 0);
    PELX_Session_Close(sid);

    const int32_t later = wireSession(lab::Endpoint{"127.0.0.1", 9});
    ASSERT_EQ(later, sid);
    ASSERT_EQ(PELX_Session_Channel_ON(later, kChannel), 0);
    _freeAvIndex(index);
    EXPECT_EQ(PELX_Session_Channel_Check_ON_OFF(later, kChannel), 1);

    PELX_Session_Close(later);
    EXPECT_EQ(avDeInitialize(), 0);
}

}  // namespace
