// A client asks the stand-in servers over TCP whether a device is online, without connecting to it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <future>

#include "Support/end_to_end.h"
#include "Support/log_capture.h"
#include "pelx/core/online.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPatientMs = 20'000;
constexpr uint32_t kUntouched = 7;

PELXCheckDeviceInput checkInput(const char* key = lab::kKey) {
    PELXCheckDeviceInput input{.cb = sizeof(PELXCheckDeviceInput),
                               .authentication_type = AUTHENTICATE_BY_KEY};
    std::memcpy(input.auth_key, key, sizeof input.auth_key);
    return input;
}

struct Check {
    int32_t result;
    PELXCheckDeviceOutput output;
};

Check check(const PELXCheckDeviceInput* input, uint32_t timeoutMs = kPatientMs, int32_t* abort = nullptr) {
    Check done{.output = {.Status = kUntouched, .LastLoginTimestamp = 0}};
    done.result = PELX_Check_Device_OnlineEx(lab::kUid, input, &done.output, timeoutMs, abort);
    return done;
}

class OnlineCheck : public testing::Test {
protected:
    void startClient() {
        world_.client.enter();
        core_.emplace();
    }

    /// The check gives its slot back, however it ends.
    static void expectAllSlotsFree() {
        const int32_t sid = PELX_Get_SessionID();
        EXPECT_EQ(sid, 0) << "a slot was not given back";
        PELX_Session_Close(sid);
    }

    /// A check with a wrong key, which the servers have refused, and which waits until its time runs out.
    std::future<int32_t> checkThatWaits(int32_t& abort) {
        device_.emplace(world_.device);
        startClient();
        auto done = std::async(std::launch::async, [&abort] {
            const PELXCheckDeviceInput wrong = checkInput("Wrong123");
            return check(&wrong, kPatientMs, &abort).result;
        });
        world_.standIn().waitForLine("refused a key for LABCAMERA00000000001");
        return done;
    }

    lab::World world_;
    std::optional<test::EchoDevice> device_;
    std::optional<lab::Core> core_;
};

/// A device with a key is asked about with it; one without, with no input at all.
class CheckedDevice : public OnlineCheck, public testing::WithParamInterface<bool> {};

TEST_P(CheckedDevice, IsReportedWithItsLoginTime) {
    const bool hasKey = GetParam();
    const auto before = static_cast<uint32_t>(time(nullptr));
    device_.emplace(world_.device, [hasKey] { lab::goOnline({.key = hasKey ? lab::kKey : nullptr}); });
    startClient();
    const PELXCheckDeviceInput input = checkInput();
    const Check done = check(hasKey ? &input : nullptr);
    EXPECT_EQ(done.result, PELX_ER_NoERROR) << world_.standIn().output();
    EXPECT_EQ(done.output.Status, 1U);
    EXPECT_GE(done.output.LastLoginTimestamp, before);
    EXPECT_LE(done.output.LastLoginTimestamp, static_cast<uint32_t>(time(nullptr)));
    expectAllSlotsFree();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutKey, CheckedDevice, testing::Bool());

TEST_F(OnlineCheck, ADeviceThatNoServerKnowsIsOffline) {
    startClient();
    EXPECT_EQ(check(nullptr).result, PELX_ER_DEVICE_OFFLINE);
    expectAllSlotsFree();
}

TEST(OnlineCheckOldServers, ServersThatAreTooOldToAnswerGiveNotSupported) {
    lab::World world({.serverProtocol = 24});
    world.client.enter();
    const lab::Core core;
    const Check done = check(nullptr);
    EXPECT_EQ(done.result, PELX_ER_SERVER_NOT_SUPPORT);
    EXPECT_EQ(done.output.Status, kUntouched);
    EXPECT_EQ(world.standIn().output().find("told the status"), std::string::npos);
}

TEST_F(OnlineCheck, ServersThatDoNotAnswerLeaveItToTheTimeOut) {
    device_.emplace(world_.device);
    startClient();
    // Nothing can have answered yet.
    EXPECT_EQ(check(nullptr, 0).result, PELX_ER_TIMEOUT);

    // A wrong key gets no status.
    const PELXCheckDeviceInput wrong = checkInput("Wrong123");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check(&wrong, 1500).result, PELX_ER_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    world_.standIn().waitForLine("refused a key for LABCAMERA00000000001");
    expectAllSlotsFree();
}

TEST_F(OnlineCheck, TheAbortFlagEndsTheWaitAtOnce) {
    int32_t abort = 0;
    auto done = checkThatWaits(abort);
    const auto raised = std::chrono::steady_clock::now();
    std::atomic_ref<int32_t>{abort}.store(1);
    EXPECT_EQ(done.get(), PELX_ER_ABORTED);
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 2s);
    expectAllSlotsFree();
}

TEST_F(OnlineCheck, ItsSlotIsNoCallersToCloseConnectOrStop) {
    int32_t abort = 0;
    auto done = checkThatWaits(abort);
    constexpr int32_t kChecksSid = 0;  // the lowest free slot

    // A caller that takes the check's SID for its own is refused before anything is looked at: a connect
    // with a bad key would else be refused for the key, and one with a bad UID would give the slot back.
    PELXConnectInput badKey{.cb = sizeof(PELXConnectInput), .authentication_type = AUTHENTICATE_BY_KEY};
    std::memcpy(badKey.auth_key, "Key 1234", sizeof badKey.auth_key);
    EXPECT_EQ(PELX_Connect_ByUIDEx(lab::kUid, kChecksSid, &badKey), PELX_ER_INVALID_SID);
    EXPECT_EQ(PELX_Connect_ByUID_Parallel("not a uid", kChecksSid), PELX_ER_INVALID_SID);
    EXPECT_EQ(PELX_Connect_Stop_BySID(kChecksSid), PELX_ER_INVALID_SID);
    PELX_Session_Close(kChecksSid);
    const int32_t mine = PELX_Get_SessionID();
    EXPECT_NE(mine, kChecksSid) << "the check's slot was handed out while the check holds it";

    std::atomic_ref<int32_t>{abort}.store(1);
    EXPECT_EQ(done.get(), PELX_ER_ABORTED);
    // The check gave back its own slot, and no other.
    const int32_t next = PELX_Get_SessionID();
    EXPECT_NE(next, mine) << "the check's end freed a SID that a caller holds";
    PELX_Session_Close(next);
    PELX_Session_Close(mine);
    expectAllSlotsFree();
}

TEST_F(OnlineCheck, SilentMastersHoldItNoLongerThanItsTimeOutOrItsAbort) {
    // UDP goes unanswered, and TCP connects wait for answers that never come.
    world_.servers.shell(
        "nft add table ip silent && "
        "nft add chain ip silent in '{ type filter hook input priority 0; }' && "
        "nft add rule ip silent in drop");
    startClient();
    const test::LogCapture log;
    constexpr auto kAllowance = 5s;  // a step under way ends when it next looks at the stop
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(check(nullptr, 1000).result, PELX_ER_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s + kAllowance);
    expectAllSlotsFree();

    // Raised while the check waits for the masters over TCP.
    int32_t abort = 0;
    auto done = std::async(std::launch::async, [&] { return check(nullptr, kPatientMs, &abort).result; });
    ASSERT_TRUE(log.waitFor("UDP fail, try TCP"));
    const auto raised = std::chrono::steady_clock::now();
    std::atomic_ref<int32_t>{abort}.store(1);
    EXPECT_EQ(done.get(), PELX_ER_ABORTED);
    EXPECT_LT(std::chrono::steady_clock::now() - raised, kAllowance);
    expectAllSlotsFree();
}

TEST(OnlineCheckArguments, AreCheckedBeforeAnySlotIsTaken) {
    PELXCheckDeviceOutput output{};
    EXPECT_EQ(PELX_Check_Device_OnlineEx(lab::kUid, nullptr, &output, 0, nullptr), PELX_ER_NOT_INITIALIZED);

    const lab::Core core;
    PELXCheckDeviceInput connectSized = checkInput();
    connectSized.cb = sizeof(PELXConnectInput);
    PELXCheckDeviceInput badKey = checkInput("Key 1234");
    PELXCheckDeviceInput otherType = checkInput();
    otherType.authentication_type = static_cast<PELXAuthenticationType>(1);
    const struct {
        const char* uid;
        const PELXCheckDeviceInput* input;
        PELXCheckDeviceOutput* output;
        int32_t result;
    } kCases[] = {
        {lab::kUid, nullptr, nullptr, PELX_ER_INVALID_ARG},
        {lab::kUid, &connectSized, &output, PELX_ER_INVALID_ARG},
        {lab::kUid, &badKey, &output, PELX_ER_INVALID_ARG},
        {lab::kUid, &otherType, &output, PELX_ER_INVALID_ARG},
        {"LABCAMERA0000000000-", nullptr, &output, PELX_ER_INVALID_UID},
        {nullptr, nullptr, &output, PELX_ER_INVALID_UID},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(PELX_Check_Device_OnlineEx(c.uid, c.input, c.output, 0, nullptr), c.result)
            << (c.uid != nullptr ? c.uid : "null UID");
    }
    EXPECT_EQ(PELX_Get_SessionID(), 0);
}

}  // namespace
