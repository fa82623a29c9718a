#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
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

/// Two connections whose read threads play callbacks in their reads: each holds its connection's lock, as
/// a callback does, and does what the test gives it once.
struct PlayedCallback {
    PELXChannel channel{};
    AVConn* conn = nullptr;
    std::function<void()> play;
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
};

PlayedCallback* gPlayed[2] = {nullptr, nullptr};

template <int Side>
int32_t playedRead(IVemroChannel* /*channel*/, char* /*buffer*/, int32_t /*size*/) {
    PlayedCallback& played = *gPlayed[Side];
    if (!played.entered.exchange(true)) {
        const pelx::Lock held(played.conn->avConnLock);
        played.play();
        played.done = true;
    }
    std::this_thread::sleep_for(1ms);
    return PELX_ER_TIMEOUT;
}

// One read thread's callback holds a reference on a second connection, whose own callback stops it and
// then makes a call on the first: the first's drop of that reference is the last, and it leaves the
// release to the second's read thread rather than wait for it under its own connection's lock.
TEST(AvIndexRelease, ALastReferenceDroppedOnAnotherReadThreadWaitsForNone) {
    StartedCore core;
    ASSERT_EQ(avInitialize(2), 2);
    const int32_t sid = wireSession(lab::Endpoint{"127.0.0.1", 9});
    PlayedCallback played[2];
    int32_t indexes[2] = {-1, -1};
    for (int side = 0; side < 2; ++side) {
        indexes[side] =
            _allocAVIndex(AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 1, sid, static_cast<uint8_t>(kChannel + side),
                          nullptr, nullptr, nullptr, nullptr, 0);
        ASSERT_GE(indexes[side], 0);
        IVemroAV* av = nullptr;
        ASSERT_EQ(_VemroAvInterfaceInnerGetReference(indexes[side], &av), 0);
        played[side].conn = avConnOf(av);
        _VemroAvInterfaceInnerDereference(indexes[side]);
        AVConn* conn = played[side].conn;
        conn->avInfo.m_SorC = 1;
        conn->avInfo.m_isConnected = 1;
        played[side].channel = *reinterpret_cast<PELXChannel*>(conn->channelInterface);
        gPlayed[side] = &played[side];
    }
    std::atomic<bool> restored{false};
    std::atomic<bool> held{false};
    std::atomic<bool> stopped{false};
    played[0].play = [&] {
        EXPECT_TRUE(eventually([&] { return restored.load(); }));
        IVemroAV* second = nullptr;
        EXPECT_EQ(_VemroAvInterfaceInnerGetReference(indexes[1], &second), 0);
        held = true;
        EXPECT_TRUE(eventually([&] { return stopped.load(); }));
        _VemroAvInterfaceInnerDereference(indexes[1]);
    };
    played[1].play = [&] {
        EXPECT_TRUE(eventually([&] { return restored.load() && held.load(); }));
        avServStop(indexes[1]);
        stopped = true;
        const pelx::Lock first(played[0].conn->avConnLock);  // a call on the first connection
    };
    played[0].channel.base.ops.Read = playedRead<0>;
    played[1].channel.base.ops.Read = playedRead<1>;
    IVemroChannel* own[2];
    for (int side = 0; side < 2; ++side) {
        AVConn* conn = played[side].conn;
        own[side] = conn->channelInterface;
        conn->channelInterface = &played[side].channel.base;
        ASSERT_TRUE(pelx::av::startReadThread(conn));
    }
    for (int side = 0; side < 2; ++side) {
        ASSERT_TRUE(eventually([&] { return played[side].entered.load(); }));
        played[side].conn->channelInterface = own[side];
    }
    restored = true;  // the threads read the played channels; everything else meets the connections' own
    if (!eventually([&] { return played[0].done && played[1].done; })) {
        ADD_FAILURE() << "the release waits for a read thread that waits for the releasing one";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    // The second's read thread freed its index as it ended.
    EXPECT_TRUE(eventually([&] {
        IVemroAV* av = nullptr;
        return _VemroAvInterfaceInnerGetReference(indexes[1], &av) != 0;
    }));
    avServStop(indexes[0]);
    PELX_Session_Close(sid);
    EXPECT_EQ(avDeInitialize(), 0);
    gPlayed[0] = gPlayed[1] = nullptr;
}

}  // namespace
