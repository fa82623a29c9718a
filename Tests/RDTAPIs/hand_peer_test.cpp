#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "RDTAPIs/rdt_support.h"
#include "Support/log_capture.h"

namespace {

using namespace test;
using testing::Contains;
using testing::ElementsAre;

constexpr uint8_t kOldRevision = 4;
constexpr uint8_t kNewRevision = 5;

std::string readText(int32_t id, size_t size) {
    std::string text(size, '\0');
    size_t got = 0;
    while (got < size) {
        const int32_t read = RDT_Read(id, text.data() + got, static_cast<int32_t>(size - got), 5000);
        if (read <= 0) return "error " + std::to_string(read);
        got += static_cast<size_t>(read);
    }
    return text;
}

TEST_F(HandMadePeer, OfAnOldRevisionGetsOneAnswerForEachPacket) {
    uint32_t nextId = 0x3579BDF0;
    for (const uint8_t revision : {uint8_t{3}, kOldRevision}) {
        SCOPED_TRACE(revision);
        HandPeer peer(core, revision, {.id = {nextId++, 0x55667788, RANDOM_ID_64_BYTES}});
        const int32_t id = peer.establish();
        ASSERT_GE(id, 0);
        std::vector<uint32_t> answered;
        for (const auto& [number, text] : {std::pair(0u, "ab"), {2u, "ef"}, {1u, "cd"}, {1u, "cd"}}) {
            peer.sendData(number, text);
            const auto answer = peer.expect(RDT_MSG_DATA_ACK);
            ASSERT_TRUE(answer);
            // Before revision 4 a heartbeat's index meant nothing, so none is learnt from it.
            EXPECT_EQ(answer->head.Reserved, revision >= 4 ? HandPeer::kIndex : 0);
            answered.push_back(answer->head.ID.low);
        }
        EXPECT_THAT(answered, ElementsAre(0, 2, 1, 1));
        EXPECT_EQ(readText(id, 6), "abcdef");
        EXPECT_FALSE(peer.expect(RDT_MSG_DATA_ACK2, 300ms));
        EXPECT_EQ(RDT_Abort(id), 0);
    }
}

TEST_F(HandMadePeer, OfANewRevisionGetsTheLastInOrderAndTheRunBeyondAGap) {
    HandPeer peer(core, kNewRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);

    peer.sendData(0, "ab");
    auto cumulative = peer.expect(RDT_MSG_DATA_ACK2);
    ASSERT_TRUE(cumulative);
    EXPECT_EQ(cumulative->head.ID.low, 0u);
    EXPECT_EQ(cumulative->head.Reserved, HandPeer::kIndex);

    // Beyond the gap: the run is told by itself, with the last identifier that came in order.
    peer.sendData(2, "ef");
    peer.sendData(3, "gh");
    const auto selective = peer.expect(RDT_MSG_DATA_SACK2);
    ASSERT_TRUE(selective);
    EXPECT_EQ(selective->head.ID.low, 0u);
    EXPECT_EQ(selective->head.Size, sizeof(RDT_PACKET_SACK2_t));
    EXPECT_THAT(sackRange(*selective), ElementsAre(2, 0, 3, 0));

    // The missing packet closes the gap, and the next answer covers the whole run.
    peer.sendData(1, "cd");
    cumulative = peer.expect(RDT_MSG_DATA_ACK2);
    ASSERT_TRUE(cumulative);
    EXPECT_EQ(cumulative->head.ID.low, 3u);
    EXPECT_EQ(readText(id, 8), "abcdefgh");
    EXPECT_FALSE(peer.expect(RDT_MSG_DATA_ACK, 300ms));
}

// Towards an older core a create ends on the first word of the peer. The peer still hears this side's
// heartbeat, and so its revision, before its data: else it would answer every packet on its own.
TEST_F(HandMadePeer, HearsTheHeartbeatOfAStreamBeforeItsFirstData) {
    constexpr uint8_t kOlderCore = 5;
    HandPeer peer(core, kNewRevision, {.peerProtocolVersion = kOlderCore});
    auto created = std::async(std::launch::async,
                              [&] { return RDT_Create(peer.session.sid, 20000, HandPeer::kChannel); });
    while (created.wait_for(1ms) != std::future_status::ready) peer.send(peer.header(RDT_MSG_HEARTBIT));
    const int32_t id = created.get();
    ASSERT_GE(id, 0);
    ASSERT_EQ(RDT_Write(id, "ab", 2), 2);
    ASSERT_EQ(RDT_Flush(id), 0);
    std::vector<int> types;
    for (auto message = peer.next(5s, true); message; message = peer.next(5s, true)) {
        types.push_back(message->head.MsgType);
        if (message->head.MsgType == RDT_MSG_DATA) break;
    }
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), RDT_MSG_DATA);
    EXPECT_THAT(types, Contains(RDT_MSG_HEARTBIT)) << "before the data";
    EXPECT_EQ(RDT_Abort(id), 0);
}

// A peer's stream may outlive ours on a pair, as when the abort that ended ours was lost. The next stream on
// the pair, whichever record it takes, neither takes it for its peer nor counts it as heard, and ends it.
TEST_F(HandMadePeer, WhoseStreamOutlivedOursIsNoPeerOfTheNextOnThePairAndIsEnded) {
    HandPeer peer(core, kNewRevision);
    const int32_t first = peer.establish();
    ASSERT_GE(first, 0);
    ASSERT_EQ(RDT_Abort(first), 0);
    ASSERT_TRUE(peer.expect(RDT_MSG_ABORT)) << "the abort that this peer's stream is to miss";
    const RDTPacketHead_t outlived = peer.header(RDT_MSG_HEARTBIT);
    peer.ownIndex = HandPeer::kIndex + 1;
    auto created = std::async(std::launch::async,
                              [&] { return RDT_Create(peer.session.sid, 20000, HandPeer::kChannel); });
    std::optional<Message> abort;
    while (!abort && created.wait_for(0s) != std::future_status::ready) {
        peer.send(outlived);
        abort = peer.expect(RDT_MSG_ABORT, 50ms);
    }
    ASSERT_TRUE(abort) << "the create took the outlived stream for its peer";
    EXPECT_EQ(abort->head.Reserved, HandPeer::kIndex);
    ASSERT_NE(created.wait_for(0s), std::future_status::ready);
    while (created.wait_for(10ms) != std::future_status::ready) {
        peer.send(peer.header(RDT_MSG_HEARTBIT));
        peer.next(30ms);
    }
    const int32_t second = created.get();
    ASSERT_GE(second, 0);
    peer.sendData(0, "ab");
    const auto answer = peer.expect(RDT_MSG_DATA_ACK2);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->head.Reserved, HandPeer::kIndex + 1);
    EXPECT_EQ(readText(second, 2), "ab");
    EXPECT_EQ(RDT_Abort(second), 0);
}

TEST_F(HandMadePeer, IsSentDataUntilItAcknowledgesIt) {
    HandPeer peer(core, kNewRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    const std::string bytes(3000, 'x');
    ASSERT_EQ(RDT_Write(id, bytes.data(), 3000), 3000);
    std::vector<uint16_t> sizes;
    for (int i = 0; i < 2; ++i) {
        const auto data = peer.expect(RDT_MSG_DATA);
        ASSERT_TRUE(data);
        sizes.push_back(data->head.Size);
    }
    // The rest waits for the next write, a flush or the cycle.
    const auto rest = peer.expect(RDT_MSG_DATA, 500ms);
    ASSERT_TRUE(rest);
    sizes.push_back(rest->head.Size);
    EXPECT_THAT(sizes, ElementsAre(1280, 1280, 440));

    // Unanswered, the first packet comes again once its time-out has passed.
    const auto again = peer.expect(RDT_MSG_DATA, 2s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->head.ID.low, 0u);
    EXPECT_GE(again->head.send, 2);

    peer.send(peer.header(RDT_MSG_DATA_ACK2, {2, 0}));
    st_RDT_Status status{};
    EXPECT_TRUE(
        eventually([&] { return RDT_Status_Check(id, &status) == 0 && status.BufSizeInSendQueue == 0; }));
    EXPECT_EQ(status.TimeoutThreshold, 120);
}

TEST_F(HandMadePeer, ThatNeverAnswersTheEndIsGivenUpWhileItStillTalks) {
    HandPeer peer(core, kNewRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    ASSERT_EQ(RDT_Write(id, "last words", 10), 10);
    auto destroyed = std::async(std::launch::async, [id] { return RDT_Destroy(id); });
    const auto data = peer.expect(RDT_MSG_DATA);
    ASSERT_TRUE(data);
    peer.send(peer.header(RDT_MSG_DATA_ACK2, data->head.ID));
    ASSERT_TRUE(peer.expect(RDT_MSG_FIN));
    // Heartbeats keep the watchdog from ending it: only the end's own patience does.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (destroyed.wait_for(100ms) != std::future_status::ready && std::chrono::steady_clock::now() < until)
        peer.send(peer.header(RDT_MSG_HEARTBIT));
    ASSERT_EQ(destroyed.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(destroyed.get(), 0);
    EXPECT_TRUE(peer.expect(RDT_MSG_QUIT));
}

// A destroy answers 0 only when the peer acknowledged all that was written: here it never does, and either
// falls silent or ends its side.
TEST_F(HandMadePeer, ThatNeverAcknowledgesMakesTheDestroySaySo) {
    struct Case {
        const char* what;
        uint8_t message;  ///< What the peer sends once the data came; 0 for nothing at all.
        int32_t result;
    };
    uint32_t nextId = 0x1357ACE0;
    for (const Case& c : {Case{"silent", 0, RDT_ER_TIMEOUT}, {"quits", RDT_MSG_QUIT, RDT_ER_REMOTE_ABORT}}) {
        SCOPED_TRACE(c.what);
        HandPeer peer(core, kNewRevision, {.id = {nextId++, 0x55667788, RANDOM_ID_64_BYTES}});
        const int32_t id = peer.establish();
        ASSERT_GE(id, 0);
        ASSERT_EQ(writePattern(id, 3, 100000), 0);
        auto destroyed = std::async(std::launch::async, [id] { return RDT_Destroy(id); });
        ASSERT_TRUE(peer.expect(RDT_MSG_DATA));
        if (c.message != 0) peer.send(peer.header(c.message));
        EXPECT_EQ(destroyed.get(), c.result);
    }
}

TEST_F(HandMadePeer, EndsACreateThatWaitsForIt) {
    struct Case {
        const char* what;
        uint8_t message;  ///< What the peer sends; 0 for a local RDT_Create_Exit.
        int32_t result;
    };
    uint32_t nextId = 0x2468ACE0;
    for (const Case& c : {Case{"local exit", 0, RDT_ER_LOCAL_EXIT},
                          {"remote exit", RDT_MSG_EXIT, RDT_ER_REMOTE_EXIT},
                          {"needs DTLS", RDT_MSG_NEED_DTLS, RDT_ER_REMOTE_REQUIRE_DTLS}}) {
        SCOPED_TRACE(c.what);
        HandPeer peer(core, kNewRevision, {.id = {nextId++, 0x55667788, RANDOM_ID_64_BYTES}});
        auto created = std::async(std::launch::async,
                                  [&] { return RDT_Create(peer.session.sid, 0, HandPeer::kChannel); });
        ASSERT_TRUE(peer.expect(RDT_MSG_HEARTBIT));
        EXPECT_EQ(RDT_Create(peer.session.sid, 0, HandPeer::kChannel), RDT_ER_CHANNEL_IN_USE);
        if (c.message == 0) {
            EXPECT_EQ(RDT_Create_Exit(peer.session.sid, HandPeer::kChannel), 0);
            EXPECT_TRUE(peer.expect(RDT_MSG_EXIT));
            EXPECT_TRUE(peer.expect(RDT_MSG_QUIT));
        } else {
            peer.send(peer.header(c.message));
        }
        EXPECT_EQ(created.get(), c.result);
        EXPECT_EQ(RDT_Create_Exit(peer.session.sid, HandPeer::kChannel), RDT_ER_INVALID_RDT_ID);
    }
}

// The exit may come while the create still sets up its secure channel: the handshake must not start then.
TEST_F(HandMadePeer, EndsASecureCreateThatIsToldToEndBeforeItsHandshake) {
    HandPeer peer(core, kNewRevision);
    std::atomic<bool> exited{false};
    auto created = std::async(std::launch::async, [&] {
        return RDT_Client_Create(peer.session.sid, HandPeer::kChannel, clientPassword, nullptr, 30000);
    });
    std::thread exiting([&] {
        while (!exited) exited = RDT_Create_Exit(peer.session.sid, HandPeer::kChannel) == 0;
    });
    // The peer never answers the handshake, which would wait out its 30 seconds.
    const bool ended = created.wait_for(10s) == std::future_status::ready;
    exited = true;
    exiting.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(created.get(), RDT_ER_LOCAL_EXIT);
}

// Only a time-out of 0 waits without limit; a negative one has passed already.
TEST_F(HandMadePeer, ThatNeverAnswersTimesOutACreateGivenAnyTimeButZero) {
    HandPeer peer(core, kNewRevision);
    for (const int32_t timeoutMs : {-1, 50}) {
        SCOPED_TRACE(timeoutMs);
        auto created = std::async(
            std::launch::async, [&] { return RDT_Create(peer.session.sid, timeoutMs, HandPeer::kChannel); });
        const bool ended = created.wait_for(5s) == std::future_status::ready;
        if (!ended) {
            EXPECT_EQ(RDT_Create_Exit(peer.session.sid, HandPeer::kChannel), 0);  // lets the call end
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(created.get(), RDT_ER_TIMEOUT);
    }
}

TEST_F(HandMadePeer, RefusesWhatCannotBeCreated) {
    HandPeer client(core, kNewRevision);
    HandPeer device(core, kNewRevision,
                    {.role = CHARA_PELX_DEVICE, .id = {0x99887766, 0x55667788, RANDOM_ID_64_BYTES}});
    EXPECT_EQ(RDT_Server_Create(client.session.sid, 1, serverPassword, nullptr, 100),
              RDT_ER_WRONG_SESSION_ROLE);
    EXPECT_EQ(RDT_Client_Create(device.session.sid, 1, clientPassword, nullptr, 100),
              RDT_ER_WRONG_SESSION_ROLE);
    EXPECT_EQ(RDT_Client_Create(client.session.sid, 1, nullptr, nullptr, 100), RDT_ER_INVALID_ARG);
    EXPECT_EQ(RDT_Create(client.session.sid, 100, 32), RDT_ER_INVALID_ARG);
    EXPECT_EQ(RDT_Create(-1, 100, 1), PELX_ER_INVALID_SID);
    EXPECT_EQ(RDT_Create(client.session.sid, 100, 1), RDT_ER_TIMEOUT);
    EXPECT_EQ(RDT_Create_Exit(-1, 1), RDT_ER_INVALID_ARG);
    char byte = 0;
    for (const int32_t id : {-1, 0, 128}) {
        EXPECT_EQ(RDT_Read(id, &byte, 1, 0), RDT_ER_INVALID_RDT_ID);
        EXPECT_EQ(RDT_Write(id, &byte, 1), RDT_ER_INVALID_RDT_ID);
        EXPECT_EQ(RDT_Destroy(id), RDT_ER_INVALID_RDT_ID);
        EXPECT_EQ(RDT_Abort(id), RDT_ER_INVALID_RDT_ID);
    }
}

TEST_F(HandMadePeer, TakesEachPairOnceAndNoMoreStreamsThanItsTable) {
    ASSERT_EQ(RDT_DeInitialize(), 0);
    const TableSize one(1);
    RDT_Set_Max_Channel_Number(0);  // ignored
    ASSERT_EQ(RDT_Initialize(), 1);
    EXPECT_EQ(RDT_Initialize(), RDT_ER_ALREADY_INITIALIZED);
    HandPeer peer(core, kNewRevision);
    const int32_t id = peer.establish();
    ASSERT_EQ(id, 0);
    EXPECT_EQ(RDT_Create(peer.session.sid, 100, HandPeer::kChannel), RDT_ER_CHANNEL_IN_USE);
    EXPECT_EQ(RDT_Create(peer.session.sid, 100, HandPeer::kChannel + 1), RDT_ER_EXCEED_MAX_CHANNEL);
    char byte = 0;
    EXPECT_EQ(RDT_Write(1, &byte, 1), RDT_ER_INVALID_RDT_ID);
    EXPECT_EQ(RDT_Abort(id), 0);
}

TEST_F(HandMadePeer, GetsUrgentDataAtOnceInPacketsOfTheSizeItsStreamWasCreatedWith) {
    for (const uint32_t refused : {99u, 1281u})
        EXPECT_EQ(RDT_Set_MaxPacketDataSize(refused), RDT_ER_INVALID_ARG);
    ASSERT_EQ(RDT_Set_MaxPacketDataSize(100), 0);
    HandPeer peer(core, kNewRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    ASSERT_EQ(RDT_Set_MaxPacketDataSize(1280), 0);  // for streams made from now on
    const std::string bytes(250, 'z');
    ASSERT_EQ(RDT_Write(id, bytes.data(), 250), 250);
    const int32_t tag = static_cast<int32_t>(pelx::kCallerTag);
    RDT_Write_UrgentData(tag, id, bytes.data(), 101);  // more than a packet holds: refused
    RDT_Write_UrgentData(tag, id, "!", 1);
    // By identifier: the urgent packet goes out outside the window, so it may overtake on the wire what
    // was collected before it, but it keeps its place in the stream.
    std::map<uint32_t, std::pair<uint8_t, uint16_t>> seen;
    while (seen.size() < 4) {
        const auto message = peer.next(1s);
        ASSERT_TRUE(message);
        seen[message->head.ID.low] = {message->head.MsgType, message->head.Size};
    }
    EXPECT_THAT(seen, ElementsAre(std::pair(0u, std::pair(RDT_MSG_DATA, 100)),
                                  std::pair(1u, std::pair(RDT_MSG_DATA, 100)),
                                  std::pair(2u, std::pair(RDT_MSG_DATA, 50)),
                                  std::pair(3u, std::pair(RDT_MSG_URGENT_DATA, 1))));
    EXPECT_EQ(RDT_Abort(id), 0);
}

TEST_F(HandMadePeer, KeepsTheSendLimitAndRefusesBadArguments) {
    HandPeer peer(core, kNewRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    const std::string bytes(1000, 'y');
    EXPECT_EQ(RDT_Set_Max_SendBuffer_Size(id, 1000), 0);
    EXPECT_EQ(RDT_Write(id, bytes.data(), 900), 900);
    EXPECT_EQ(RDT_Flush(id), 0);
    EXPECT_EQ(RDT_Write(id, bytes.data(), 101), RDT_ER_SEND_BUFFER_FULL);
    EXPECT_EQ(RDT_Write(id, bytes.data(), 100), 100);  // what waits for a full packet does not count
    EXPECT_EQ(RDT_Write(id, bytes.data(), -1), RDT_ER_INVALID_ARG);
    EXPECT_EQ(RDT_Write(id, nullptr, 1), RDT_ER_INVALID_ARG);
    EXPECT_EQ(RDT_Write(id, nullptr, 0), 0);
    char byte = 0;
    EXPECT_EQ(RDT_Read(id, &byte, -1, 0), RDT_ER_INVALID_ARG);
    {
        // Every error that a call answers leaves its line, the time-outs and the settings' too.
        const LogCapture log;
        EXPECT_EQ(RDT_Read(id, &byte, 1, 0), RDT_ER_TIMEOUT);
        EXPECT_EQ(RDT_Read(id, &byte, 1, 1), RDT_ER_TIMEOUT);
        EXPECT_EQ(RDT_Set_Log_Attr({nullptr, static_cast<logLevel_t>(LEVEL_SILENCE + 1), 0, 0}),
                  RDT_ER_INVALID_ARG);
        EXPECT_EQ(log.count("[RDT_Read] return -10007 @"), 2);
        EXPECT_TRUE(log.contains("[RDT_Set_Log_Attr] return -10014 @"));
    }
    EXPECT_EQ(RDT_Status_Check(id, nullptr), RDT_ER_INVALID_ARG);
    st_Private_RDT_Status status{};
    EXPECT_EQ(RDT_Private_Status_Check(0, id, nullptr), 0);
    EXPECT_EQ(RDT_Private_Status_Check(static_cast<int32_t>(pelx::kCallerTag), id, &status), 0);
    EXPECT_GE(status.WindowSize, 1);
}

TEST_F(HandMadePeer, ADeinitialisationEndsEveryCallThatWaits) {
    HandPeer peer(core, kNewRevision);
    const int32_t id = peer.establish();
    ASSERT_GE(id, 0);
    HandPeer silent(core, kNewRevision, {.id = {0x13572468, 0x55667788, RANDOM_ID_64_BYTES}});
    auto reading = std::async(std::launch::async, [id] { return readEnd(id, 60000); });
    auto creating =
        std::async(std::launch::async, [&] { return RDT_Create(silent.session.sid, 0, HandPeer::kChannel); });
    // Nobody acknowledges, so this write waits above the default limit.
    auto writing = std::async(std::launch::async, [id] { return writePattern(id, 1, 6 << 20); });
    ASSERT_TRUE(eventually([&] {
        st_RDT_Status status{};
        return RDT_Status_Check(id, &status) == 0 && status.BufSizeInSendQueue > (4u << 20);
    }));
    ASSERT_TRUE(silent.expect(RDT_MSG_HEARTBIT));
    ASSERT_EQ(writing.wait_for(100ms), std::future_status::timeout);

    EXPECT_EQ(RDT_DeInitialize(), 0);
    // Each call has left the library by now, but its thread still has to return and set its future, which
    // no wait of the library can cover: a moment for that, while none of them waits on anything.
    constexpr auto kReturning = 2s;
    EXPECT_EQ(reading.wait_for(kReturning), std::future_status::ready);
    EXPECT_EQ(creating.wait_for(kReturning), std::future_status::ready);
    EXPECT_EQ(writing.wait_for(kReturning), std::future_status::ready);
    EXPECT_EQ(reading.get(), RDT_ER_LOCAL_ABORT);
    EXPECT_EQ(creating.get(), RDT_ER_LOCAL_EXIT);
    EXPECT_EQ(writing.get(), RDT_ER_DESTROYED);  // the abort closed writes before this one had queued any
    EXPECT_TRUE(peer.expect(RDT_MSG_ABORT));
    EXPECT_EQ(RDT_Read(id, nullptr, 0, 0), RDT_ER_NOT_INITIALIZED);
    EXPECT_EQ(RDT_DeInitialize(), RDT_ER_NOT_INITIALIZED);
    EXPECT_GT(RDT_Initialize(), 0);  // for the fixture's end
}

}  // namespace
