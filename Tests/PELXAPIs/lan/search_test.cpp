#include <array>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <functional>
#include <latch>
#include <thread>

#include "lan/found_devices.h"
#include "lan_fixture.h"

namespace test {
namespace {

using namespace pelx;

std::string uidOf(char letter) {
    return std::string(PELX_UID_LENGTH, letter);
}

using LanSearch = LanClient;

TEST_F(LanSearch, ABlockingSearchAsksTheSlotsInTurnsAndAllDevicesEverySixteenthCycle) {
    const struct {
        int32_t waitMs;
        size_t sends;
    } cases[] = {{1, 1}, {100, 2}, {851, 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitMs);
        st_LanSearchInfo found[2];
        EXPECT_EQ(PELX_Lan_Search(found, 2, c.waitMs), 0);
        settle(device);
        std::vector<lab::Packet> requests;
        while (const auto packet = device.receive(0ms)) requests.push_back(*packet);
        ASSERT_EQ(requests.size(), c.sends);
        for (size_t cycle = 0; cycle < requests.size(); ++cycle) {
            const lab::Packet& request = requests[cycle];
            const uint32_t slot = cycle % 16;
            EXPECT_EQ(request.header.Type, slot == 0 ? MSG_LAN_SEARCH : MSG_LAN_SEARCH_4);
            EXPECT_EQ(request.header.Reserved, 1);
            ASSERT_EQ(request.body.size(), sizeof(LAN_SEARCH4));
            EXPECT_EQ(request.as<LAN_SEARCH4>().nTarget, slot);
            EXPECT_EQ(request.as<LAN_SEARCH4>().ConnectFlag, kLanFind);
            EXPECT_EQ(request.as<LAN_SEARCH4>().PELXVersion, kCoreVersion);
        }
    }
}

TEST_F(LanSearch, ABlockingSearchStoresEachDeviceAndAddressOnceAndNothingAfterItReturned) {
    WirePeer sameDeviceElsewhere({"0.0.0.0", 0});
    std::array<st_LanSearchInfo2, 3> found{};
    auto search = inBackground([&] { return PELX_Lan_Search2(found.data(), 3, 1000); });
    device.expect(MSG_LAN_SEARCH);
    // Its list would lend the array a length that it does not have.
    EXPECT_EQ(PELX_Search_Device_Start(0, 0), PELX_ER_SEARCH_ALREADY_STARTED);
    for (const char letter : {'A', 'A'})
        device.send(library(), answerPacket(searchAnswer(kLanFound, uidOf(letter), {}, "first")));
    deliver(sameDeviceElsewhere, answerPacket(searchAnswer(kLanFound, uidOf('A'), {}, "again")));
    for (const char letter : {'B', 'C'})
        device.send(library(), answerPacket(searchAnswer(kLanFound, uidOf(letter))));
    settle(device);
    ASSERT_EQ(search.get(), 3);

    EXPECT_EQ(textOf(found[0].UID), uidOf('A'));
    EXPECT_EQ(textOf(found[0].DeviceName), "first");
    EXPECT_EQ(found[0].port, device.socket().port());
    EXPECT_EQ(textOf(found[0].IP), lanAddress);
    EXPECT_EQ(textOf(found[1].DeviceName), "again");
    EXPECT_EQ(found[1].port, sameDeviceElsewhere.socket().port());
    EXPECT_EQ(textOf(found[2].UID), uidOf('B'));

    // The caller owns the array again.
    found.fill(st_LanSearchInfo2{.UID = "mine"});
    deliver(device, answerPacket(searchAnswer(kLanFound, uidOf('D'))));
    for (const st_LanSearchInfo2& entry : found) EXPECT_EQ(textOf(entry.UID), "mine");

    // Nor does the next search begin with what the last one counted.
    EXPECT_EQ(PELX_Lan_Search2_Ex(found.data(), 3, 20, 10), 0);
}

/// What the caller's array holds: the UIDs found, or the marks that it was filled with before.
template <class Entry, size_t N>
std::vector<std::string> uidsIn(const std::array<Entry, N>& entries) {
    std::vector<std::string> uids;
    for (const Entry& entry : entries) uids.emplace_back(textOf(entry.UID));
    return uids;
}

template <class Entry, size_t N>
std::array<Entry, N> marked() {
    std::array<Entry, N> entries{};
    for (Entry& entry : entries) copyText(entry.UID, "mine");
    return entries;
}

TEST_F(LanSearch, OfBlockingSearchesThatStartAtOnceOneRunsAndTheOthersAreRefusedUntouched) {
    auto eight = marked<st_LanSearchInfo, 8>();
    auto one = marked<st_LanSearchInfo, 1>();
    auto oneWithNames = marked<st_LanSearchInfo2, 1>();
    auto two = marked<st_LanSearchInfo2, 2>();
    constexpr int32_t kWaitMs = 2000;
    const struct {
        std::function<int32_t()> search;
        std::function<std::vector<std::string>()> uids;
        size_t length;
    } callers[] = {
        {[&] { return PELX_Lan_Search(eight.data(), 8, kWaitMs); }, [&] { return uidsIn(eight); }, 8},
        {[&] { return PELX_Lan_Search(one.data(), 1, kWaitMs); }, [&] { return uidsIn(one); }, 1},
        {[&] { return PELX_Lan_Search2(oneWithNames.data(), 1, kWaitMs); },
         [&] { return uidsIn(oneWithNames); }, 1},
        {[&] { return PELX_Lan_Search2_Ex(two.data(), 2, kWaitMs, 50); }, [&] { return uidsIn(two); }, 2},
    };
    std::latch go(1);
    std::vector<std::future<int32_t>> results;
    for (const auto& caller : callers) {
        results.push_back(inBackground([&] {
            go.wait();
            return caller.search();
        }));
    }
    go.count_down();
    const auto ended = [&] {
        return std::count_if(results.begin(), results.end(), [](const std::future<int32_t>& result) {
            return result.wait_for(0s) == std::future_status::ready;
        });
    };
    // The one that runs still waits, so every other has met it.
    ASSERT_TRUE(eventually([&] { return ended() >= std::ssize(results) - 1; }));
    device.expect(MSG_LAN_SEARCH);
    for (const char letter : {'A', 'B', 'C'})
        device.send(library(), answerPacket(searchAnswer(kLanFound, uidOf(letter))));
    settle(device);

    int running = 0;
    for (size_t i = 0; i < std::size(callers); ++i) {
        SCOPED_TRACE(i);
        const int32_t result = results[i].get();
        std::vector<std::string> expected(callers[i].length, "mine");
        if (result != PELX_ER_SEARCH_ALREADY_STARTED) {
            ++running;
            const size_t found = std::min<size_t>(3, callers[i].length);
            EXPECT_EQ(result, static_cast<int32_t>(found));
            for (size_t entry = 0; entry < expected.size(); ++entry)
                expected[entry] = entry < found ? uidOf(static_cast<char>('A' + entry)) : "";
        }
        EXPECT_EQ(callers[i].uids(), expected);
    }
    EXPECT_EQ(running, 1);
}

TEST_F(LanSearch, ABlockingSearchIsRefusedBesideABackgroundOneAndTakesNothingFromIt) {
    ASSERT_EQ(PELX_Search_Device_Start(0, 0), 0);
    device.expect(MSG_LAN_SEARCH);
    for (const char letter : {'A', 'B', 'C'})
        device.send(library(), answerPacket(searchAnswer(kLanFound, uidOf(letter))));
    settle(device);

    auto info = marked<st_LanSearchInfo, 8>();
    auto info2 = marked<st_LanSearchInfo2, 8>();
    EXPECT_EQ(PELX_Lan_Search(info.data(), 8, 1000), PELX_ER_SEARCH_ALREADY_STARTED);
    EXPECT_EQ(PELX_Lan_Search2(info2.data(), 8, 1000), PELX_ER_SEARCH_ALREADY_STARTED);
    EXPECT_EQ(PELX_Lan_Search2_Ex(info2.data(), 8, 1000, 50), PELX_ER_SEARCH_ALREADY_STARTED);
    EXPECT_EQ(uidsIn(info), std::vector<std::string>(8, "mine"));
    EXPECT_EQ(uidsIn(info2), std::vector<std::string>(8, "mine"));

    // The background search goes on as it was.
    deliver(device, answerPacket(searchAnswer(kLanFound, uidOf('D'))));
    std::array<st_SearchDeviceInfo, 8> found{};
    ASSERT_EQ(PELX_Search_Device_Result(found.data(), 8, 1), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(textOf(found[i].UID), uidOf(static_cast<char>('A' + i)));
    EXPECT_EQ(PELX_Search_Device_Stop(), 0);
}

TEST_F(LanSearch, TheListOfAnExpiredBackgroundSearchTakesNothingFromABlockingOne) {
    ASSERT_EQ(PELX_Search_Device_Start(50, 0), 0);
    device.expect(MSG_LAN_SEARCH);
    ASSERT_TRUE(eventually([] {
        const Lock lock(gDeviceSearchTaskLock);
        return !gbSearchDeviceInfo;
    }));
    while (device.receive(0ms)) {
    }

    std::array<st_LanSearchInfo2, 3> found{};
    auto search = inBackground([&] { return PELX_Lan_Search2(found.data(), 3, 1000); });
    device.expect(MSG_LAN_SEARCH);
    deliver(device, answerPacket(searchAnswer(kLanFound, uidOf('A'))));
    // This frees what the expired search left.
    st_SearchDeviceInfo none[1];
    EXPECT_EQ(PELX_Search_Device_Result(none, 1, 1), PELX_ER_SERVICE_IS_NOT_STARTED);
    deliver(device, answerPacket(searchAnswer(kLanFound, uidOf('B'))));
    ASSERT_EQ(search.get(), 2);
    EXPECT_EQ(textOf(found[0].UID), uidOf('A'));
    EXPECT_EQ(textOf(found[1].UID), uidOf('B'));
}

TEST_F(LanSearch, TextsFromTheWireAreNeverReadPastTheirFields) {
    const std::string noTerminators(200, 'x');
    LAN_SEARCH3B_R full = searchAnswer(kLanFound, uidOf('A'), {}, noTerminators);
    LAN_SEARCH2B_R older{.ClientAddr = lab::toAddress({"10.1.2.3", 4})};
    fillField(older.UID, uidOf('B'));
    fillField(older.DeviceName, noTerminators);
    LAN_SEARCH_R oldest{};
    fillField(oldest.UID, uidOf('C'));
    std::memset(&oldest.ClientAddr, 'y', sizeof oldest.ClientAddr);

    ASSERT_EQ(PELX_Search_Device_Start(0, 1000), 0);
    deliver(device, answerPacket(full));
    deliver(device, answerPacket(older));
    deliver(device, answerPacket(oldest));
    std::array<st_SearchDeviceInfo, 4> found{};
    ASSERT_EQ(PELX_Search_Device_Result(found.data(), 4, 1), 3);
    EXPECT_EQ(PELX_Search_Device_Stop(), 0);

    const struct {
        std::string uid;
        size_t nameLength;
    } expected[] = {{uidOf('A'), 131}, {uidOf('B'), 128}, {uidOf('C'), 1}};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(textOf(found[i].UID), expected[i].uid);
        EXPECT_EQ(textOf(found[i].DeviceName).size(), expected[i].nameLength);
        EXPECT_EQ(found[i].nNew, 1);
    }
    EXPECT_EQ(textOf(found[2].DeviceName), " ");
    EXPECT_TRUE(log.contains("MSG_LAN_SEARCH_R_3, UID[" + uidOf('A') + "], "));
}

TEST_F(LanSearch, TheBackgroundListGrowsAndHandsOutNewEntriesOnce) {
    ASSERT_EQ(PELX_Search_Device_Start(0, 0), 0);
    EXPECT_EQ(PELX_Search_Device_Start(0, 0), PELX_ER_SEARCH_ALREADY_STARTED);
    device.expect(MSG_LAN_SEARCH);
    for (char letter = 'A'; letter < 'A' + 11; ++letter) {
        device.send(library(), answerPacket(searchAnswer(kLanFound, uidOf(letter))));
    }
    device.send(library(), answerPacket(searchAnswer(kLanFound, uidOf('A'))));
    settle(device);

    std::array<st_SearchDeviceInfo, 20> found{};
    EXPECT_EQ(PELX_Search_Device_Result(found.data(), 3, 0), 3);
    EXPECT_EQ(textOf(found[2].UID), uidOf('C'));
    EXPECT_EQ(PELX_Search_Device_Result(found.data(), 20, 0), 8);
    EXPECT_EQ(textOf(found[0].UID), uidOf('D'));
    EXPECT_EQ(textOf(found[7].UID), uidOf('K'));
    EXPECT_EQ(PELX_Search_Device_Result(found.data(), 20, 0), 0);
    ASSERT_EQ(PELX_Search_Device_Result(found.data(), 20, 1), 11);
    EXPECT_EQ(textOf(found[10].UID), uidOf('K'));
    EXPECT_EQ(found[10].nNew, 0);

    EXPECT_EQ(PELX_Search_Device_Stop(), 0);
    EXPECT_EQ(PELX_Search_Device_Stop(), PELX_ER_SERVICE_IS_NOT_STARTED);
    EXPECT_EQ(PELX_Search_Device_Result(found.data(), 20, 1), PELX_ER_SERVICE_IS_NOT_STARTED);

    // A new search knows nothing of the last.
    ASSERT_EQ(PELX_Search_Device_Start(0, 0), 0);
    deliver(device, answerPacket(searchAnswer(kLanFound, uidOf('Z'))));
    ASSERT_EQ(PELX_Search_Device_Result(found.data(), 20, 1), 1);
    EXPECT_EQ(textOf(found[0].UID), uidOf('Z'));
    EXPECT_EQ(PELX_Search_Device_Stop(), 0);
}

TEST_F(LanSearch, MadeUpDevicesFillTheListNoFurtherThanItsBoundAndEachAddressItsShare) {
    ASSERT_EQ(PELX_Search_Device_Start(0, 1000), 0);
    deliver(device, answerPacket(searchAnswer(kLanFound, uidOf('A'))));
    // Every address of 127/8 is this host's, so each peer is a source of its own.
    constexpr int kSources = kMostFoundDevices / kMostFoundAtOneAddress + 1;
    for (int source = 1; source <= kSources; ++source) {
        const WirePeer liar({"127.0.0." + std::to_string(source), 0});
        for (int made = 0; made < kMostFoundAtOneAddress + 6; ++made) {
            char uid[PELX_UID_LENGTH + 1];
            std::snprintf(uid, sizeof uid, "MADEUP%04d%010d", source, made);
            liar.send(library(), answerPacket(searchAnswer(kLanFound, uid)));
        }
        settle(liar);
    }
    std::vector<st_SearchDeviceInfo> found(2 * kMostFoundDevices);
    ASSERT_EQ(PELX_Search_Device_Result(found.data(), std::ssize(found), 1), kMostFoundDevices);
    EXPECT_EQ(textOf(found[0].UID), uidOf('A'));
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [](const st_SearchDeviceInfo& entry) { return textOf(entry.IP) == "127.0.0.1"; }),
              kMostFoundAtOneAddress);
    EXPECT_EQ(PELX_Search_Device_Stop(), 0);
}

TEST_F(LanSearch, AResultCallThatFindsNoSearchNeverFreesOneThatStartsBesideIt) {
    // The result call looks, and then frees what it saw over; a start in between must survive it.
    constexpr int kRounds = 5000;
    std::barrier both(2);
    std::atomic<bool> done{false};
    std::thread asker([&] {
        st_SearchDeviceInfo found[1];
        while (true) {
            both.arrive_and_wait();
            if (done) return;
            PELX_Search_Device_Result(found, 1, 1);
            both.arrive_and_wait();
        }
    });
    int refused = 0, freedWhileRunning = 0;
    for (int round = 0; round < kRounds; ++round) {
        both.arrive_and_wait();
        const int32_t started = PELX_Search_Device_Start(0, 1000);
        both.arrive_and_wait();
        if (started != 0) ++refused;
        if (PELX_Search_Device_Stop() != 0) ++freedWhileRunning;
    }
    done = true;
    both.arrive_and_wait();
    asker.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(freedWhileRunning, 0);
}

TEST_F(LanSearch, ABackgroundSearchEndsWithItsWaitAndWithTheCore) {
    ASSERT_EQ(PELX_Search_Device_Start(100, 0), 0);
    st_SearchDeviceInfo found[1];
    EXPECT_TRUE(
        eventually([&] { return PELX_Search_Device_Result(found, 1, 1) == PELX_ER_SERVICE_IS_NOT_STARTED; }));
    EXPECT_EQ(PELX_Search_Device_Stop(), PELX_ER_SERVICE_IS_NOT_STARTED);

    const uint16_t port = device.socket().port();
    ASSERT_EQ(PELX_Search_Device_Start_ByPort(0, 0, 7), 0);
    EXPECT_EQ(device.expect(MSG_LAN_SEARCH_BY_PORT).as<LAN_SEARCH4>().PELXPort, 7);
    PELX_DeInitialize();
    ASSERT_EQ(PELX_Initialize2(0), 0);
    PELX_Set_LanSearchPort(port);
    EXPECT_EQ(PELX_Search_Device_Result(found, 1, 1), PELX_ER_SERVICE_IS_NOT_STARTED);
    EXPECT_EQ(PELX_Search_Device_Start(0, 0), 0);
    EXPECT_EQ(PELX_Search_Device_Stop(), 0);
}

TEST_F(LanSearch, BadArgumentsAndAStoppedCoreAreRefused) {
    st_LanSearchInfo info[1];
    st_LanSearchInfo2 info2[1];
    st_SearchDeviceInfo found[1];
    EXPECT_EQ(PELX_Lan_Search(nullptr, 1, 10), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Lan_Search(info, 0, 10), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Lan_Search2(info2, 1, 0), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Lan_Search2_Ex(info2, 1, 10, 0), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Search_Device_Start(-1, 0), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Search_Device_Start(0, -1), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Search_Device_Result(found, 1, 2), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Search_Device_Result(found, 0, 1), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Set_LanSearchPort(70000), PELX_ER_INVALID_ARG);
    EXPECT_EQ(PELX_Lan_Search(info, 1, 1), 0);
    device.expect(MSG_LAN_SEARCH);

    PELX_DeInitialize();
    EXPECT_EQ(PELX_Lan_Search(info, 1, 10), PELX_ER_NOT_INITIALIZED);
    EXPECT_EQ(PELX_Search_Device_Start(0, 0), PELX_ER_NOT_INITIALIZED);
}

}  // namespace
}  // namespace test
