#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Support/log_capture.h"
#include "Support/waiting.h"
#include "Support/wired_session.h"
#include "channel/channel.h"
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "session/read_thread.h"

extern "C" int32_t avInitialize(int32_t nMaxNumAllowed);
extern "C" int32_t avDeInitialize(void);
extern "C" void avServStop(int32_t avIndex);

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

/// The read thread's channel in the test below: its first read plays a callback of the thread that stops
/// the connection, and then waits to see what the release does meanwhile.
struct GatedChannel {
    PELXChannel channel{};
    std::atomic<bool> entered{false};
    std::atomic<bool> restored{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> freedUnderIt{false};
    std::atomic<bool> seen{false};  ///< one of the two came: a wait for the thread, or the release's end
    int32_t index = -1;
    LogCapture* log = nullptr;
};

GatedChannel* gGate = nullptr;

int32_t gatedRead(IVemroChannel* /*channel*/, char* /*buffer*/, int32_t /*size*/) {
    GatedChannel& gate = *gGate;
    if (gate.entered.exchange(true)) {
        std::this_thread::sleep_for(1ms);
        return PELX_ER_TIMEOUT;
    }
    EXPECT_TRUE(eventually([&] { return gate.restored.load(); }));
    avServStop(gate.index);
    gate.stopped = true;
    EXPECT_TRUE(eventually([&] {
        return gate.log->contains("waits for avConnReadThread") ||
               gate.log->contains("IVemroAVDelete avIndex");
    }));
    const bool waited = gate.log->contains("waits for avConnReadThread");
    gate.freedUnderIt = !waited;
    gate.seen = true;
    // A connection that went while its thread is still on it: never go back into it.
    while (!waited) std::this_thread::sleep_for(1h);
    return PELX_ER_TIMEOUT;
}

// A callback on the read thread stopped its connection while a call on another thread held the index: that
// call's end drops the last reference there, and the release waits for the thread, which still works on
// the connection, before it frees it.
TEST(AvIndexRelease, ByAnotherThreadWaitsForAReadThreadThatAStopOnItLeftRunning) {
    StartedCore core;
    LogCapture log;
    ASSERT_EQ(avInitialize(2), 2);
    const int32_t sid = wireSession(lab::Endpoint{"127.0.0.1", 9});
    const int32_t index = _allocAVIndex(AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 1, sid, kChannel, nullptr,
                                        nullptr, nullptr, nullptr, 0);
    ASSERT_GE(index, 0);
    IVemroAV* av = nullptr;
    ASSERT_EQ(_VemroAvInterfaceInnerGetReference(index, &av), 0);  // the other thread's call
    AVConn* conn = avConnOf(av);
    conn->avInfo.m_SorC = isServerRole(conn) ? 1 : 0;  // as a start leaves it
    conn->avInfo.m_isConnected = 1;

    GatedChannel gate;
    gate.index = index;
    gate.log = &log;
    gGate = &gate;
    IVemroChannel* own = conn->channelInterface;
    gate.channel = *reinterpret_cast<PELXChannel*>(own);
    gate.channel.base.ops.Read = gatedRead;
    conn->channelInterface = &gate.channel.base;
    ASSERT_TRUE(pelx::av::startReadThread(conn));
    ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));
    conn->channelInterface = own;  // the thread reads the gate; everything else meets the connection's own
    gate.restored = true;

    ASSERT_TRUE(eventually([&] { return gate.stopped.load(); }));
    std::thread call([index] { _VemroAvInterfaceInnerDereference(index); });
    call.join();
    ASSERT_TRUE(eventually([&] { return gate.seen.load(); }));
    EXPECT_FALSE(gate.freedUnderIt.load());
    EXPECT_EQ(log.count("IVemroAVDelete avIndex"), 1);

    PELX_Session_Close(sid);
    EXPECT_EQ(avDeInitialize(), 0);
    gGate = nullptr;
}

}  // namespace
