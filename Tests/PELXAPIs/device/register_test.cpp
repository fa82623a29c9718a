// The device's hello and register rounds, and the servers' answers to them, against hand-made servers.
#include <gtest/gtest.h>

#include <future>

#include "PELXAPIs/servers/servers_fixture.h"
#include "Support/log_capture.h"
#include "core/settings.h"
#include "device/login_state.h"
#include "device/login_steps.h"
#include "device/register.h"
#include "networks.h"
#include "servers/hello.h"
#include "wire/device_messages.h"

using namespace pelx;
using namespace test;

namespace {

constexpr char kKey[] = "Key12345";

pelx::ConnectionRef shared() {
    pelx::ConnectionRef connection(incP2PRef());
    TObject_decRef(connection.get());
    return connection;
}

lab::Packet helloAnswer(uint8_t version) {
    lab::Packet packet = lab::makePacket(MSG_HELLO1_R, kHelloToServer, HELLO1_R{});
    packet.header.Version = version;
    return packet;
}

template <class Body>
lab::Packet aboutUid(MessageType type, const char* uid, Body body = {}) {
    fillField(body.UID, uid);
    return lab::makePacket(type, kDeviceToServer, body);
}

class Registers : public testing::Test {
protected:
    void SetUp() override {
        loggingIn(kDeviceUid);
        storeGroup(kDeviceUid);
        ASSERT_EQ(storeList({"127.0.0.3", "127.0.0.4", "127.0.0.5"}), 0);
        index_ = _SearchServerListIndex(kDeviceUid);
        ASSERT_GE(index_, 0);
    }

    static void useKey() {
        std::string_view(kKey).copy(g_login_input.auth_key, sizeof g_login_input.auth_key);
        device_auth_type = AUTHENTICATE_BY_KEY;
    }

    /// Returns once the packet has been handled, which the unknown packet behind it shows.
    void deliver(const WirePeer& from, const lab::Packet& packet) {
        constexpr char kMarker[] = "Receive unknow message";
        const int before = log_.count(kMarker);
        from.send(core_.endpoint(), packet);
        from.send(core_.endpoint(), lab::makePacket(static_cast<MessageType>(0x7777), kPeerToPeer));
        ASSERT_TRUE(eventually([&] { return log_.count(kMarker) > before; }));
    }

    std::future<int32_t> hello() {
        return std::async(std::launch::async,
                          [this] { return SendHelloToP2PServer(shared().get(), false, index_); });
    }

    std::future<int32_t> registration() {
        return std::async(std::launch::async,
                          [this] { return SendLoginToP2PServer(shared().get(), false, index_); });
    }

    LogCapture log_;
    std::string lanAddress_ = lab::useOneHost();  // a default route, by which the device finds its address
    StartedCore core_;
    WirePeer newer_{lab::Endpoint{"127.0.0.3", 10001}};
    WirePeer older_{lab::Endpoint{"127.0.0.4", 10001}};
    WirePeer silent_{lab::Endpoint{"127.0.0.5", 10001}};
    WirePeer stranger_{lab::Endpoint{"127.0.0.6", 10001}};
    int32_t index_ = -1;
};

TEST_F(Registers, TheHelloEndsAtTheFirstServerThatTakesALoginOrOnceAllAreTooOld) {
    struct Case {
        uint8_t newer;
        uint8_t silent;
        int32_t result;
    };
    for (const Case& c : {Case{26, 0, PELX_ER_NoERROR}, Case{25, 22, PELX_ER_SERVER_NOT_SUPPORT}}) {
        CleanVPG(index_);
        ASSERT_EQ(storeList({"127.0.0.3", "127.0.0.4", "127.0.0.5"}), 0);
        index_ = _SearchServerListIndex(kDeviceUid);
        auto result = hello();
        deliver(older_, helloAnswer(22));
        deliver(newer_, helloAnswer(c.newer));
        if (c.silent != 0) {
            EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "a server has not answered yet";
            deliver(silent_, helloAnswer(c.silent));
        }
        EXPECT_EQ(result.get(), c.result) << "newest " << int(c.newer);
    }
}

TEST_F(Registers, NoAnswerToTheHelloFailsItAfterFiveSecondsOfGreetingsOnceASecond) {
    auto result = hello();
    EXPECT_EQ(result.get(), PELX_ER_FAIL);
    EXPECT_GE(newer_.drain(MSG_HELLO1).size(), 5U);
}

TEST_F(Registers, AKeyGoesOnlyToServersThatCanCheckItAndTheirAnswerEndsTheRound) {
    useKey();
    PELX_Update_Server_ProtoVer(hostAt("127.0.0.3"), 26);
    PELX_Update_Server_ProtoVer(hostAt("127.0.0.4"), 22);
    auto result = registration();

    const lab::Packet full = newer_.expect(MSG_DEVICE_REGISTER);
    EXPECT_EQ(full.header.Flag, kDeviceToServer);
    ASSERT_EQ(full.body.size(), 98U);
    EXPECT_EQ(full.body.substr(0, 20), kDeviceUid);
    EXPECT_EQ(full.body.substr(52, 8), kKey);
    EXPECT_EQ(full.body.substr(68), std::string(PELX_Get_Version_String()) + '\0');
    silent_.expect(MSG_HELLO1);

    deliver(stranger_, aboutUid<DEVICE_REGISTER_R>(MSG_DEVICE_REGISTER_R, kDeviceUid));
    deliver(newer_, aboutUid<DEVICE_REGISTER_R>(MSG_DEVICE_REGISTER_R, kOtherUid));
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout) << "only its own servers' word counts";
    deliver(newer_, aboutUid<DEVICE_REGISTER_R>(MSG_DEVICE_REGISTER_R, kDeviceUid));
    EXPECT_EQ(result.get(), PELX_ER_NoERROR);
    EXPECT_EQ(gLoginInfo & PELX_LOGIN_REGISTERED, static_cast<uint32_t>(PELX_LOGIN_REGISTERED));
    EXPECT_TRUE(older_.drain(MSG_DEVICE_REGISTER).empty());

    // Without a key the older server takes registers too, with eight zero bytes for the key.
    device_auth_type = kNoAuthentication;
    EXPECT_EQ(registration().get(), PELX_ER_NoERROR);
    EXPECT_EQ(older_.expect(MSG_DEVICE_REGISTER).body.substr(52, 8), std::string(8, '\0'));
}

TEST_F(Registers, AnAliveIsSentInFullToEachServerThatHasNotHeardTheLatestTrack) {
    const pelx_ip_addr newer = newer_.address(), older = older_.address();
    const auto sizeAt = [](WirePeer& server) { return server.receive().value().body.size(); };
    ASSERT_EQ(_PELX_GetLocalIPAddr(shared().get()), 0);
    _PELX_SendDeviceRegister(shared().get(), newer, MSG_DEVICE_REGISTER);
    EXPECT_EQ(sizeAt(newer_), 98U);
    uint32_t timestamp = 0;
    _PELX_SendDeviceRegister(shared().get(), newer, MSG_DEVICE_REGISTER_ALIVE, &timestamp);
    const lab::Packet alive = newer_.expect(MSG_DEVICE_REGISTER_ALIVE);
    EXPECT_EQ(alive.body.size(), 32U);
    EXPECT_EQ(alive.as<DEVICE_REGISTER_ALIVE>().Timestamp, timestamp);

    _PELX_SendDeviceRegister(shared().get(), older, MSG_DEVICE_REGISTER_ALIVE);
    EXPECT_EQ(sizeAt(older_), 98U) << "the first word to this server";
    _PELX_SendDeviceRegister(shared().get(), older, MSG_DEVICE_REGISTER_ALIVE);
    EXPECT_EQ(sizeAt(older_), 32U);
}

TEST_F(Registers, AServerMayAskForARegisterOrConfirmASleep) {
    static std::atomic<uint16_t> sleepPort{0};
    gfptrLoginRSleep = [](uint32_t, uint16_t port) { sleepPort = port; };
    for (VPG_SERVER_INFO& server : LockedServers(index_))
        server.register_state = DEVICE_REG_SEND_REGISTER_ALIVE;

    deliver(newer_, aboutUid<NOTIFY_DEVICE_REGISTER>(MSG_NOTIFY_DEVICE_REGISTER, kOtherUid));
    deliver(stranger_, aboutUid<NOTIFY_DEVICE_REGISTER>(MSG_NOTIFY_DEVICE_REGISTER, kDeviceUid));
    deliver(newer_, aboutUid<NOTIFY_DEVICE_REGISTER>(MSG_NOTIFY_DEVICE_REGISTER, kDeviceUid));
    std::vector<DeviceRegisterState> states;
    for (const VPG_SERVER_INFO& server : LockedServers(index_)) states.push_back(server.register_state);
    EXPECT_EQ(states, (std::vector{DEVICE_REG_SEND_REGISTER, DEVICE_REG_SEND_REGISTER_ALIVE,
                                   DEVICE_REG_SEND_REGISTER_ALIVE}));

    deliver(newer_, aboutUid<DEVICE_REGISTER_SLEEP_R>(MSG_DEVICE_REGISTER_SLEEP_R, kDeviceUid));
    EXPECT_EQ(ntohs(sleepPort), 10001);
    gfptrLoginRSleep = nullptr;
}

}  // namespace
