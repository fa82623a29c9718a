#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "AVAPIs/av_fixture.h"
#include "Support/log_capture.h"

namespace {

using namespace test;

/// Connections whose operations a test replaced: how often each was deleted, and what a replaced call
/// does. The deletion of a connection calls its Stop once.
struct Fakes {
    static inline std::atomic<int> stops{0};
    static inline std::function<void(IVemroAV*)> onStop;
    static inline std::function<int32_t(IVemroAV*)> onSendIOExit;

    static int32_t stop(IVemroAV* av) {
        ++stops;
        if (onStop) onStop(av);
        return AV_ER_INVALID_ARG;
    }
    static int32_t sendIOExit(IVemroAV* av) { return onSendIOExit ? onSendIOExit(av) : 0; }

    Fakes() { stops = 0; }
    ~Fakes() {
        onStop = nullptr;
        onSendIOExit = nullptr;
    }

    /// Gives the connection of the index these operations.
    static void fake(int32_t index) {
        IVemroAV* av = nullptr;
        ASSERT_EQ(_VemroAvInterfaceInnerGetReference(index, &av), 0);
        av->Stop = stop;
        av->SendIOExit = sendIOExit;
        _VemroAvInterfaceInnerDereference(index);
    }
};

TEST(AvModule, SizesItsTableOnceAndEndsOnlyBeforeTheCore) {
    EXPECT_EQ(avCheckAudioBuf(0), AV_ER_NOT_INITIALIZED);
    char buffer[8];
    EXPECT_EQ(avRecvIOCtrl(0, nullptr, buffer, -1, 0), AV_ER_NOT_INITIALIZED);
    EXPECT_EQ(avDeInitialize(), AV_ER_NOT_INITIALIZED);

    EXPECT_EQ(avInitialize(0), 1);
    EXPECT_EQ(avInitialize(5), AV_ER_ALREADY_INITIALIZED);
    EXPECT_EQ(avDeInitialize(), AV_ER_NOT_INITIALIZED) << "the core is not running";
    {
        StartedCore core;
        EXPECT_EQ(avDeInitialize(), 0);
        EXPECT_EQ(avInitialize(-5), 1);
        EXPECT_EQ(avKUVECheck(0), AV_ER_INVALID_ARG);
        EXPECT_EQ(avDeInitialize(), 0);
    }
    EXPECT_EQ(avCheckAudioBuf(0), AV_ER_NOT_INITIALIZED);
    EXPECT_EQ(avGetAVApiVer(), 0x04030700);
    EXPECT_STREQ(avGetAVApiVersionString(), "4.3.7.0-0-g3a1ca44-R0_openssl");
}

TEST(AvModule, LogAttributesAreCheckedByThePlatform) {
    EXPECT_EQ(AV_Set_Log_Attr({"log_avapi.txt", static_cast<logLevel_t>(6), 0, 0}), AV_ER_INVALID_ARG);
    EXPECT_EQ(AV_Set_Log_Attr({"log_avapi.txt", LEVEL_DEBUG, -1, 0}), AV_ER_INVALID_ARG);
    EXPECT_EQ(AV_Set_Log_Attr({nullptr, LEVEL_DEBUG, 0, 0}), 0);
}

TEST(AvIndexTable, GivesEachPairOneIndexWhileRoomLasts) {
    StartedCore core;
    WiredSession session(core);
    const AvModule module(2);
    const auto allocate = [&](uint8_t channel, AvSecurityMode mode = AV_SECURITY_SIMPLE) {
        return _allocAVIndex(mode, AV_AUTH_PASSWORD, 1, session.sid, channel, "admin", "secret", nullptr,
                             nullptr, 0);
    };
    EXPECT_EQ(allocate(32), AV_ER_INVALID_ARG);
    EXPECT_EQ(allocate(3, static_cast<AvSecurityMode>(4)), AV_ER_INVALID_ARG);
    EXPECT_EQ(allocate(3), 0);
    EXPECT_EQ(PELX_Session_Channel_Check_ON_OFF(session.sid, 3), 1);
    EXPECT_EQ(allocate(3), AV_ER_PELX_CHANNEL_IN_USED);
    EXPECT_EQ(allocate(4), 1);
    EXPECT_EQ(allocate(5), AV_ER_EXCEED_MAX_CHANNEL);
    EXPECT_EQ(_getAvIndex(session.sid, 4), 1);

    _freeAvIndex(0);
    EXPECT_EQ(PELX_Session_Channel_Check_ON_OFF(session.sid, 3), 0);
    EXPECT_EQ(_getAvIndex(session.sid, 3), -1);
    EXPECT_EQ(allocate(5), 0) << "the lowest free index";
    EXPECT_EQ(allocate(3), AV_ER_EXCEED_MAX_CHANNEL);

    for (const int32_t index : {-1, 2, 1000}) EXPECT_EQ(avKUVECheck(index), AV_ER_INVALID_ARG) << index;
    const int32_t ownSid = session.sid;
    _freeAvIndex(0);
    EXPECT_EQ(_allocAVIndex(AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 1, 100, 3, "a", "b", nullptr, nullptr, 0),
              AV_ER_INVALID_SID);
    PELX_Session_Close(ownSid);
    EXPECT_EQ(
        _allocAVIndex(AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 1, ownSid, 3, "a", "b", nullptr, nullptr, 0),
        AV_ER_INVALID_SID);
}

TEST(AvIndexTable, DeletesTheConnectionWhenTheLastReferenceGoes) {
    const Fakes fakes;
    const LogCapture log;
    const AvWorld world;
    const int32_t index = world.allocate();
    Fakes::fake(index);

    IVemroAV* held = nullptr;
    ASSERT_EQ(_VemroAvInterfaceReference(index, &held, nullptr), 0);
    _freeAvIndex(index);  // the start's own reference
    EXPECT_EQ(Fakes::stops, 0) << "a call still holds it";
    EXPECT_EQ(avSendIOCtrlExit(index), 0);
    _VemroAvInterfaceDereference(index, nullptr);
    EXPECT_EQ(Fakes::stops, 1);
    EXPECT_EQ(log.count("IVemroAVDelete avIndex[0]"), 1);
    EXPECT_EQ(avSendIOCtrlExit(index), AV_ER_INVALID_ARG);
    EXPECT_EQ(avIsAPIProcessing(), 0U);
}

TEST(AvIndexTable, ConcurrentCallsAgainstAStopDeleteItOnce) {
    const Fakes fakes;
    const AvWorld world;
    for (int round = 0; round < 20; ++round) {
        const int32_t index = world.allocate();
        ASSERT_EQ(index, 0);
        Fakes::fake(index);
        std::atomic<int> calls{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&, i] {
                uint32_t size = 0;
                for (;;) {
                    const int32_t result =
                        i % 2 == 0 ? avSendIOCtrlExit(index) : avServGetResendSize(index, &size);
                    ++calls;
                    if (result == AV_ER_INVALID_ARG) return;  // gone
                    if (result != 0) ++unexpected;
                }
            });
        }
        ASSERT_TRUE(eventually([&] { return calls > 40; }));
        _freeAvIndex(index);
        for (std::thread& caller : callers) caller.join();
        EXPECT_EQ(Fakes::stops, round + 1);
        EXPECT_EQ(unexpected, 0);
        EXPECT_EQ(avIsAPIProcessing(), 0U);
    }
}

TEST(AvIndexTable, TheLastReferenceStopsWithoutHoldingTheTable) {
    const Fakes fakes;
    const AvWorld world;
    const int32_t index = world.allocate();
    Fakes::fake(index);
    // A read thread looks its entry up while the stop waits for it.
    std::future_status lookup = std::future_status::deferred;
    int32_t sameIndex = -2;
    int32_t reuse = 0;
    Fakes::onStop = [&](IVemroAV*) {
        auto found =
            std::async(std::launch::async, [&] { return _getAvIndex(world.session.sid, kAvChannel); });
        lookup = found.wait_for(5s);
        if (lookup == std::future_status::ready) sameIndex = found.get();
        reuse = world.allocate();
    };
    _freeAvIndex(index);
    EXPECT_EQ(lookup, std::future_status::ready);
    EXPECT_EQ(sameIndex, index) << "the pair is the dying entry's until it is gone";
    EXPECT_EQ(reuse, AV_ER_PELX_CHANNEL_IN_USED);
    EXPECT_EQ(world.allocate(), index);
}

TEST(AvModule, EndForceStopsThenWaitsForEveryCall) {
    const Fakes fakes;
    StartedCore core;
    WiredSession session(core);
    ASSERT_EQ(avInitialize(2), 2);
    const int32_t index = _allocAVIndex(AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 0, session.sid, kAvChannel, "a",
                                        "b", nullptr, nullptr, 0);
    Fakes::fake(index);
    std::atomic<bool> inside{false};
    std::atomic<bool> sawStop{false};
    std::atomic<bool> returned{false};
    Fakes::onSendIOExit = [&](IVemroAV* av) {
        inside = true;
        // A blocking call ends once its connection is force-stopped.
        sawStop = eventually([av] { return CheckAvConnForceStoped(avConnOf(av)) == 1; });
        std::this_thread::sleep_for(50ms);
        returned = true;
        return 0;
    };
    std::thread caller([&] { avSendIOCtrlExit(index); });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));

    EXPECT_EQ(avDeInitialize(), 0);
    EXPECT_TRUE(returned) << "the end returned before the call";
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(Fakes::stops, 1) << "the connection that was never stopped is freed, once";
    caller.join();
    EXPECT_EQ(avSendIOCtrlExit(index), AV_ER_NOT_INITIALIZED);
    EXPECT_EQ(avInitialize(1), 1);
    EXPECT_EQ(avDeInitialize(), 0);
}

// Calls that other threads make while the module starts and ends, refused or not, leave the count of calls
// in progress true, so that every later end finds them all gone.
TEST(AvModule, CallsOnOtherThreadsKeepItsEndWaitingForThemAlone) {
    StartedCore core;
    constexpr uint32_t kCallers = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (uint32_t i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            while (!stop) {
                const int32_t result = avCheckAudioBuf(0);
                if (result != AV_ER_NOT_INITIALIZED && result != AV_ER_INVALID_ARG) ++unexpected;
            }
        });
    }
    const auto joinCallers = [&] {
        stop = true;
        for (std::thread& caller : callers) caller.join();
    };
    for (int round = 0; round < 300; ++round) {
        ASSERT_EQ(avInitialize(1), 1) << round;
        const uint32_t inside = avIsAPIProcessing();
        ASSERT_EQ(avDeInitialize(), 0) << round;
        // A count that went below its calls reads as billions; an end would then wait for ever.
        if (inside > kCallers || avIsAPIProcessing() > kCallers) {
            joinCallers();
            FAIL() << "round " << round << ": " << inside << " and " << avIsAPIProcessing()
                   << " calls counted";
        }
    }
    joinCallers();
    EXPECT_EQ(avIsAPIProcessing(), 0U);
    EXPECT_EQ(unexpected, 0);
    ASSERT_EQ(avInitialize(1), 1);
    EXPECT_EQ(avDeInitialize(), 0);
}

TEST(AvModule, RefusesAStartWhileItEnds) {
    const Fakes fakes;
    StartedCore core;
    WiredSession session(core);
    ASSERT_EQ(avInitialize(1), 1);
    const int32_t index = _allocAVIndex(AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 0, session.sid, kAvChannel, "a",
                                        "b", nullptr, nullptr, 0);
    Fakes::fake(index);
    int32_t startDuringEnd = 0;
    int32_t allocationDuringEnd = 0;
    Fakes::onStop = [&](IVemroAV*) {
        startDuringEnd = avInitialize(3);
        allocationDuringEnd = _allocAVIndex(AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 0, session.sid, 4, "a", "b",
                                            nullptr, nullptr, 0);
    };
    EXPECT_EQ(avDeInitialize(), 0);
    EXPECT_EQ(startDuringEnd, AV_ER_ALREADY_INITIALIZED);
    EXPECT_EQ(allocationDuringEnd, AV_ER_NOT_INITIALIZED);
    EXPECT_EQ(avInitialize(3), 3);
    EXPECT_EQ(avDeInitialize(), 0);
}

TEST(AvConnection, MakesTheChannelThatItsModeAsksFor) {
    const AvWorld world;
    const struct {
        const char* name;
        AvSecurityMode mode;
        AvAuthType auth;
        int32_t serviceType;
        int32_t result;
        AvSecurityMode used;
        const char* identity;
    } cases[] = {
        {"plain server", AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 1, 0, AV_SECURITY_SIMPLE, nullptr},
        {"legacy server", AV_SECURITY_LEGACY, AV_AUTH_PASSWORD, 1, 0, AV_SECURITY_LEGACY, nullptr},
        {"DTLS server", AV_SECURITY_DTLS, AV_AUTH_PASSWORD, 1, 0, AV_SECURITY_DTLS, nullptr},
        {"DTLS client", AV_SECURITY_DTLS, AV_AUTH_PASSWORD, 0, 0, AV_SECURITY_DTLS, "AUTHPWD_admin"},
        {"automatic client", AV_SECURITY_AUTO, AV_AUTH_TOKEN, 0, 0, AV_SECURITY_AUTO, "AUTHTKN_admin"},
        {"cloud login over DTLS", AV_SECURITY_DTLS, AV_AUTH_ORVILA, 0, AV_ER_NOT_SUPPORTED,
         AV_SECURITY_SIMPLE, nullptr},
        {"cloud login, automatic", AV_SECURITY_AUTO, AV_AUTH_ORVILA, 0, AV_ER_NOT_SUPPORTED,
         AV_SECURITY_SIMPLE, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t index = _allocAVIndex(c.mode, c.auth, c.serviceType, world.session.sid, kAvChannel,
                                            "admin", "secret", nullptr, nullptr, 0);
        if (c.result != 0) {
            EXPECT_EQ(index, c.result);
            EXPECT_EQ(_getAvIndex(world.session.sid, kAvChannel), -1);
            continue;
        }
        ASSERT_GE(index, 0);
        IVemroAV* av = nullptr;
        ASSERT_EQ(_VemroAvInterfaceInnerGetReference(index, &av), 0);
        const AVConn* conn = avConnOf(av);
        EXPECT_EQ(conn->securityMode, c.used);
        IVemroChannel* channel = conn->channelInterface;
        EXPECT_EQ(channel->ops.GetRole(channel), c.serviceType);
        EXPECT_EQ(channel->ops.GetSID(channel), world.session.sid);
        if (c.identity == nullptr) {
            EXPECT_EQ(channel->ops.GetAccount(channel), nullptr);
        } else {
            EXPECT_STREQ(channel->ops.GetAccount(channel), c.identity);
        }
        EXPECT_EQ(conn->avKUVEConfig->nCurrentKUVELevel, AV_KUVE_LEVEL_QUALITY_LOW);
        EXPECT_EQ(conn->avUserConfig.m_nResendQueueSize, 0x40000U);
        _VemroAvInterfaceInnerDereference(index);
        _freeAvIndex(index);
    }
}

}  // namespace
