// A device's login calls: what they report, what refuses them, and what the device keeps when one fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "Support/end_to_end.h"
#include "Support/log_capture.h"
#include "core/settings.h"
#include "device/device_identity.h"
#include "device/login.h"
#include "device/login_state.h"
#include "scope.h"

namespace {

using namespace std::chrono_literals;

constexpr char kOtherKey[] = "Other123";

std::mutex gReportsLock;
std::vector<uint32_t> gReports;

void recordReport(uint32_t bits) {
    const std::lock_guard lock(gReportsLock);
    gReports.push_back(bits);
}

std::vector<uint32_t> reports() {
    const std::lock_guard lock(gReportsLock);
    return gReports;
}

std::string keyInForce() {
    if (device_auth_type != AUTHENTICATE_BY_KEY) return "none";
    return {g_login_input.auth_key, sizeof g_login_input.auth_key};
}

/// Whether the move to the masters over TCP was logged at the level of this letter ("][W][").
bool logsMastersFallback(const test::LogCapture& log, std::string_view level) {
    const std::vector<std::string> lines = log.lines();
    return std::any_of(lines.begin(), lines.end(), [level](const std::string& line) {
        return line.find(level) != std::string::npos &&
               line.find("QueryP2PServerList: UDP fail, try TCP") != std::string::npos;
    });
}

DeviceLoginInput loginInput(std::string_view key = lab::kKey) {
    DeviceLoginInput input{.cb = sizeof input, .authentication_type = AUTHENTICATE_BY_KEY};
    key.copy(input.auth_key, sizeof input.auth_key);
    return input;
}

TEST(Login, ReportsEachStepInOrderAndRegistersTheUidInUpperCase) {
    lab::World world;
    world.device.enter();
    const lab::Core core;
    PELX_Get_Login_Info_ByCallBackFn(recordReport);

    ASSERT_EQ(lab::logIn({.uid = "labcamera00000000001"}), PELX_ER_NoERROR);
    EXPECT_EQ(reports(),
              (std::vector<uint32_t>{PELX_LOGIN_STARTED, PELX_LOGIN_STARTED | PELX_LOGIN_REGISTERED,
                                     PELX_LOGIN_STARTED | PELX_LOGIN_REGISTERED | PELX_LOGIN_SUCCEEDED}));
    EXPECT_NE(world.standIn().waitForLine("registered LABCAMERA00000000001").find("over UDP"),
              std::string::npos);
    uint32_t bits = 0;
    EXPECT_GE(PELX_Get_Login_Info(&bits), 0);
    EXPECT_EQ(bits, 7U);

    // A second login is refused, and changes nothing of the first.
    const DeviceLoginInput other = loginInput(kOtherKey);
    EXPECT_EQ(PELX_Device_LoginEx(lab::kUid, &other), PELX_ER_LOGIN_ALREADY_CALLED);
    EXPECT_EQ(PELX_Device_Login(lab::kUid, nullptr, nullptr), PELX_ER_LOGIN_ALREADY_CALLED);
    EXPECT_EQ(keyInForce(), lab::kKey);
    EXPECT_EQ(reports().size(), 3U);
}

TEST(Login, OfTwoAtOnceOneIsRefused) {
    lab::World world;
    world.device.enter();
    const lab::Core core;
    auto other = std::async(std::launch::async, [] { return lab::logIn({.key = kOtherKey}); });
    std::vector<int32_t> results{lab::logIn(), other.get()};
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int32_t>{PELX_ER_LOGIN_ALREADY_CALLED, PELX_ER_NoERROR}));
}

TEST(Login, SilentMastersFailItOverUdpAndTcpWithNoOtherLoginBesideAndALaterOneMayTryAgain) {
    lab::World world;
    world.stopServers();
    world.device.enter();
    const lab::Core core;
    const test::LogCapture log;
    auto running = std::async(std::launch::async, [] { return lab::logIn(); });
    // The shortened login is refused beside it, and leaves its record alone.
    ASSERT_TRUE(log.waitFor("idx_svr"));
    EXPECT_EQ(PELX_Device_Login_Ex_inner(lab::kUid, nullptr, true, false), PELX_ER_LOGIN_ALREADY_CALLED);
    EXPECT_EQ(PELX_Device_Login_Ex_inner(lab::kUid, nullptr, false, false), PELX_ER_LOGIN_ALREADY_CALLED);
    EXPECT_EQ(running.get(), PELX_ER_MASTER_NOT_RESPONDING);
    EXPECT_TRUE(logsMastersFallback(log, "][D][")) << "the full login notes it";
    EXPECT_EQ(PELX_Device_Login_Ex_inner(lab::kUid, nullptr, true, false), PELX_ER_MASTER_NOT_RESPONDING);
    EXPECT_TRUE(logsMastersFallback(log, "][W][")) << "the shortened one warns of it";
    EXPECT_EQ(gbFlagDeviceLogin, 0U);
    world.startServers();
    EXPECT_EQ(lab::logIn(), PELX_ER_NoERROR);
}

TEST(Login, ARepeatedLoginGreetsTheServersAgainThoughItKnowsTheirVersions) {
    lab::World world({.serverProtocol = 25});
    world.device.enter();
    // A hello's line comes with every packet, so only the verbose level writes it.
    PELX_Set_Log_Attr({nullptr, LEVEL_VERBOSE, 0, 0});
    const pelx::ScopeExit defaultLevel([] { PELX_Set_Log_Attr({nullptr, LEVEL_DEBUG, 0, 0}); });
    const test::LogCapture log;
    const lab::Core core;
    const auto greetings = [&] { return log.count("[_PELX_SendHello1] to"); };
    // Until every hello of a login has arrived, so that none of them is counted for the next.
    const auto arrived = [&](int hellos) {
        for (int hello = 0; hello < hellos; ++hello) world.standIn().waitForLine("greeted by a device");
    };

    ASSERT_EQ(lab::logIn(), PELX_ER_SERVER_NOT_SUPPORT);
    const int first = greetings();
    ASSERT_GT(first, 0);
    arrived(first);

    EXPECT_EQ(lab::logIn(), PELX_ER_SERVER_NOT_SUPPORT);
    ASSERT_GT(greetings(), first);
    arrived(greetings() - first);
}

/// Where the stop of the core meets a login that only the stop can end, as no server can be reached.
struct StopMoment {
    const char* name;
    /// What the login has logged when the core is stopped; null for as soon as it has begun.
    const char* line;
};

class TheStopOfTheCore : public testing::TestWithParam<StopMoment> {};

TEST_P(TheStopOfTheCore, EndsARunningLoginAndClearsItsState) {
    lab::World world({.serverLink = lab::Impairment{}});
    world.servers.link().set({.loss = 1});
    world.device.enter();
    lab::Core core;
    const test::LogCapture log;
    auto login = std::async(std::launch::async, [] { return lab::logIn(); });
    if (GetParam().line != nullptr) {
        ASSERT_TRUE(log.waitFor(GetParam().line));
    } else {
        ASSERT_TRUE(test::eventually([] { return gLoginInfo != 0; }));
    }
    EXPECT_EQ(PELX_DeInitialize(), PELX_ER_NoERROR);
    // The stop has waited for the login's call; its thread may still be on its way out of the call.
    EXPECT_EQ(login.wait_for(10s), std::future_status::ready) << "the login ends with the stop";
    EXPECT_EQ(login.get(), PELX_ER_NOT_INITIALIZED);
    EXPECT_EQ(gLoginInfo, 0U);
    EXPECT_EQ(keyInForce(), "none");

    world.servers.link().set({});
    ASSERT_EQ(PELX_Initialize2(0), PELX_ER_NoERROR);
    EXPECT_EQ(lab::logIn(), PELX_ER_NoERROR);
}

INSTANTIATE_TEST_SUITE_P(Login, TheStopOfTheCore,
                         testing::Values(StopMoment{"whileItAsksOverUdp", nullptr},
                                         StopMoment{"whileItTurnsToTcp",
                                                    "QueryP2PServerList: UDP fail, try TCP"}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(Login, MalformedUidsAreRefusedAndAfterThreeEveryUid) {
    lab::useOneHost();
    EXPECT_EQ(lab::logIn(), PELX_ER_NOT_INITIALIZED);
    const lab::Core core;
    for (const char* uid :
         {"LABCAMERA0000000001", "LABCAMERA-0000000001", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(lab::logIn({.uid = uid}), PELX_ER_INVALID_UID) << (uid != nullptr ? uid : "null");
    }
    EXPECT_EQ(lab::logIn(), PELX_ER_INVALID_UID);
    EXPECT_EQ(keyInForce(), "none");
    EXPECT_EQ(gMyUID[0], '\0');
}

TEST(Login, AMalformedInputChangesNothing) {
    lab::useOneHost();
    const lab::Core core;
    const DeviceLoginInput good = loginInput();
    DeviceLoginInput shortRecord = good;
    shortRecord.cb = 12;
    DeviceLoginInput otherType = good;
    otherType.authentication_type = static_cast<PELXAuthenticationType>(1);
    const DeviceLoginInput badKey = loginInput("Key1234-");
    const DeviceLoginInput shortKey = loginInput("Key1");
    const DeviceLoginInput* inputs[] = {nullptr, &shortRecord, &otherType, &badKey, &shortKey};
    for (const DeviceLoginInput* input : inputs) {
        EXPECT_EQ(PELX_Device_LoginEx(lab::kUid, input), PELX_ER_INVALID_ARG);
    }
    EXPECT_EQ(keyInForce(), "none");
    EXPECT_EQ(gLoginInfo, 0U);
}

TEST(Login, WithoutServersTheDeviceKeepsItsUidAndKeyForTheLan) {
    lab::useOneHost();
    const lab::Core core;
    const DeviceLoginInput first = loginInput();
    EXPECT_EQ(PELX_Device_LoginEx("labcamera00000000001", &first), PELX_ER_MASTER_NOT_RESOLVED);
    EXPECT_STREQ(gMyUID, lab::kUid);
    EXPECT_EQ(keyInForce(), lab::kKey);
    EXPECT_EQ(gLoginInfo, static_cast<uint32_t>(PELX_LOGIN_STARTED));

    // Trying again without a key keeps the key; with another one replaces it.
    EXPECT_EQ(PELX_Device_Login(lab::kUid, nullptr, nullptr), PELX_ER_MASTER_NOT_RESOLVED);
    EXPECT_EQ(keyInForce(), lab::kKey);
    const DeviceLoginInput second = loginInput(kOtherKey);
    EXPECT_EQ(PELX_Device_LoginEx(lab::kUid, &second), PELX_ER_MASTER_NOT_RESOLVED);
    EXPECT_EQ(keyInForce(), kOtherKey);

    // A refused replacement keeps the key; an accepted one needs no server to take effect.
    EXPECT_EQ(PELX_Device_Update_Authkey("Key!2345"), PELX_ER_INVALID_ARG);
    EXPECT_EQ(keyInForce(), kOtherKey);
    EXPECT_EQ(PELX_Device_Update_Authkey("NewKey12-and-more"), PELX_ER_NoERROR);
    EXPECT_EQ(keyInForce(), "NewKey12");
}

TEST(Login, TheShortenedLoginWithoutAValidUidOnlyTakesTheUid) {
    lab::useOneHost();
    const lab::Core core;
    PELX_Get_Login_Info_ByCallBackFn(recordReport);
    EXPECT_EQ(PELX_Device_Login_Ex_inner("labcamera00000000001", nullptr, false, false), PELX_ER_NoERROR);
    EXPECT_STREQ(gMyUID, lab::kUid);
    EXPECT_EQ(reports(), std::vector<uint32_t>{PELX_LOGIN_STARTED});
    EXPECT_EQ(gbFlagDeviceLogin, 0U);
}

TEST(Login, ADeviceWithoutAKeyCannotReplaceIt) {
    lab::useOneHost();
    EXPECT_EQ(PELX_Device_Update_Authkey(lab::kKey), PELX_ER_NOT_INITIALIZED);
    const lab::Core core;
    EXPECT_EQ(lab::logIn({.key = nullptr}), PELX_ER_MASTER_NOT_RESOLVED);
    EXPECT_EQ(PELX_Device_Update_Authkey(lab::kKey), PELX_ER_UNKNOWN_AUTH_TYPE);
    EXPECT_EQ(keyInForce(), "none");
}

TEST(Login, TheKeyOfAFailedLoginGuardsTheDeviceOnTheLanUntilItIsReplaced) {
    lab::Lan lan;
    test::Peer device(lan.addHost(), [](lab::Channel& parent) {
        const lab::Core core;
        EXPECT_EQ(lab::logIn(), PELX_ER_MASTER_NOT_RESOLVED);
        lab::startListening();
        parent.meet("listening");
        EXPECT_GE(lab::acceptClient(), 0);
        EXPECT_EQ(PELX_Device_Update_Authkey("NewKey12"), PELX_ER_NoERROR);
        parent.meet("replaced");
        EXPECT_GE(lab::acceptClient(), 0);
        parent.waitForEnd();
    });
    lan.addHost().enter();
    const lab::Core core;
    device.meet("listening");
    // And the SID is given back.
    const auto refused = [](const char* key, int32_t freeSid) {
        const int32_t result = lab::connectTo({.key = key});
        const int32_t sid = PELX_Get_SessionID();
        PELX_Session_Close(sid);
        return result == PELX_ER_WRONG_AUTH_KEY && sid == freeSid;
    };
    EXPECT_TRUE(refused("Wrong123", 0));
    EXPECT_EQ(lab::connectTo(), 0);
    device.meet("replaced");
    EXPECT_TRUE(refused(lab::kKey, 1));
    EXPECT_EQ(lab::connectTo({.key = "NewKey12"}), 1);
}

TEST(Login, AReplacedKeyReachesTheServersAtOnce) {
    lab::World world;
    const test::EchoDevice device(world.device, [] {
        lab::goOnline();
        ASSERT_EQ(PELX_Device_Update_Authkey("NewKey12"), PELX_ER_NoERROR);
    });
    world.client.enter();
    const lab::Core core;
    EXPECT_EQ(lab::connectTo(), PELX_ER_WRONG_AUTH_KEY);
    EXPECT_EQ(PELX_Get_SessionID(), 0) << "the SID was not given back";
    PELX_Session_Close(0);
    EXPECT_TRUE(test::echoes(lab::connectTo({.key = "NewKey12"})));
}

}  // namespace
