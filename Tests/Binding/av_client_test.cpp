// An AV client written in script, run by Node, against a native device that serves it over DTLS: the
// script hears the device's audio and video, then makes each request and checks what the device's handlers
// answered, as it sees them in its output arrays.
#include <gtest/gtest.h>
#include <pelx/av.h>
#include <pelx/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "node.h"
#include "peer_process.h"
#include "program.h"
#include "world.h"

namespace {

constexpr uint32_t kDone = 0x7f10;
constexpr uint32_t kTimeoutSec = 20;
constexpr uint32_t kDoneWaitMs = 30000;
constexpr char kPassword[] = "device password";
constexpr int kVideoFrames = 2;
constexpr int kAudioFrames = 20;
constexpr size_t kFrameInfoBytes = 16;
constexpr size_t kAudioBytes = 160;
constexpr uint8_t kKeyFrame = 1;
constexpr useconds_t kFrameGapUs = 10000;  ///< audio's own pace, about what a microphone gives
constexpr int32_t kTokenStatus = 7;
constexpr int32_t kDeleteStatus = 3;
constexpr int32_t kListStatus = 4;

/// Exits the peer with the line's number when a check fails, so that the test names it.
#define CHECK(condition) \
    if (!(condition)) _exit(__LINE__ % 250 + 1)

// The device application's state, in the peer's process only.
std::mutex gKeyLock;
char gNewKey[9];  ///< under gKeyLock: the key of the accepted password change

int32_t passwordOf(const char* account, char* password, uint32_t size) {
    if (std::strcmp(account, "admin") != 0) return -1;
    std::snprintf(password, size, "%s", kPassword);
    return 0;
}

int32_t tokenFor(int32_t, const char* identity, const char* description, char* token, uint32_t size) {
    if (std::strcmp(description, "phone") != 0) return -1;
    std::snprintf(token, size, "token of %s", identity);
    return kTokenStatus;
}

int32_t deleteToken(int32_t, const char* identity) {
    return std::strcmp(identity, "viewer") == 0 ? kDeleteStatus : -1;
}

void listIdentities(int32_t av_index, avServSendIdentityArray send) {
    AvIdentity identities[3] = {{5, "first"}, {6, "second"}, {119, {}}};
    // The longest identity fills its field but for the terminator.
    std::memset(identities[2].identity, 'y', identities[2].length);
    CHECK(send(av_index, identities, 3, kListStatus) == 0);
}

void giveAbility(int32_t av_index, avServSendAbility send) {
    // The script sees the text up to the first zero byte.
    static constexpr uint8_t kAbility[] = {'a', 'b', 'c', 0, 'd', 'e', 'f'};
    CHECK(send(av_index, kAbility, sizeof kAbility) == 0);
}

int32_t changePassword(int32_t, const char* account, const char* old_password, const char* new_password,
                       const char* new_key) {
    if (std::strcmp(account, "admin") != 0 || std::strcmp(old_password, kPassword) != 0 ||
        std::strcmp(new_password, "new password") != 0)
        return -1;
    const std::lock_guard held(gKeyLock);
    std::snprintf(gNewKey, sizeof gNewKey, "%s", new_key);
    return 0;
}

int32_t answerJson(int32_t, const char* func, const QOVAJsonObject* args, QOVAJsonObject** response) {
    int32_t zone = 0;
    if (std::strcmp(func, "getTime") != 0 || QOVA_Json_Obj_Get_Sub_Obj_Int(args, "zone", &zone) != 0)
        return 9;
    QOVAJsonObject* content = QOVA_Json_Obj_New_Empty_Obj();
    QOVA_Json_Obj_Obj_Add(content, "zone", QOVA_Json_Obj_New_Int(zone));
    QOVA_Json_Obj_Obj_Add(content, "time", QOVA_Json_Obj_New_String("noon"));
    *response = content;
    return 0;
}

void frameInformation(char (&info)[kFrameInfoBytes], uint32_t number) {
    std::memset(info, 0, sizeof info);
    info[2] = static_cast<char>(kKeyFrame);
    std::memcpy(info + 4, &number, sizeof number);
}

/// Sends the video frames, then the audio, each numbered in its information; a refused one is sent again.
void sendFrames(int32_t av) {
    char info[kFrameInfoBytes];
    char data[2000];
    for (uint32_t number = 0; number < kVideoFrames;) {
        const int32_t size = static_cast<int32_t>(300 + number * 500);
        for (int32_t i = 0; i < size; ++i) data[i] = static_cast<char>((number * 11 + i) & 0xff);
        frameInformation(info, number);
        if (avSendFrameData(av, data, size, info, sizeof info) >= 0) ++number;
        usleep(kFrameGapUs);
    }
    for (uint32_t number = 0; number < kAudioFrames;) {
        for (size_t i = 0; i < kAudioBytes; ++i) data[i] = static_cast<char>((number + 3 * i) & 0xff);
        frameInformation(info, number);
        if (avSendAudioData(av, data, kAudioBytes, info, sizeof info) >= 0) ++number;
        usleep(kFrameGapUs);
    }
}

void device(lab::Channel& parent) {
    const lab::Core core;
    lab::goOnline();
    avInitialize(1);
    parent.meet("online");
    const int32_t sid = lab::succeeded(lab::acceptClient(), "accept");
    AVServStartInConfig in{};
    in.cb = sizeof in;
    in.pelx_session_id = static_cast<uint32_t>(sid);
    in.timeout_sec = kTimeoutSec;
    in.resend = 1;
    in.security_mode = AV_SECURITY_DTLS;
    in.password_auth = passwordOf;
    in.token_request = tokenFor;
    in.token_delete = deleteToken;
    in.identity_array_request = listIdentities;
    in.ability_request = giveAbility;
    in.change_password_request = changePassword;
    in.json_request = answerJson;
    AVServStartOutConfig out{};
    out.cb = sizeof out;
    const int32_t av = lab::succeeded(avServStartEx(&in, &out), "start");
    CHECK(out.auth_type == AV_AUTH_PASSWORD && std::strcmp(out.account_or_identity, "admin") == 0);
    sendFrames(av);
    uint32_t type = 0;
    char word[16];
    while (type != kDone) CHECK(avRecvIOCtrl(av, &type, word, sizeof word, kDoneWaitMs) >= 0);
    {
        const std::lock_guard held(gKeyLock);
        parent.send(std::string_view(gNewKey));
    }
    parent.waitForEnd();
    avServStop(av);
    avDeInitialize();
}

TEST(ScriptAvClient, HearsANativeDeviceOverDtlsAndMakesEachRequest) {
    setenv("PELX_LIBRARY", PELX_LIBRARY_FILE, 1);
    lab::World world;
    lab::Peer camera(world.device, device);
    camera.meet("online");
    lab::Program client(world.client,
                        {PELX_NODE, PELX_SCRIPTS "/av_client.js", lab::kUid, lab::kKey, kPassword,
                         std::to_string(kVideoFrames), std::to_string(kAudioFrames)});
    int exit_code = -1;
    try {
        exit_code = client.join(std::chrono::milliseconds(40000));
    } catch (...) {
        ADD_FAILURE() << "hung: " << client.output();
    }
    ASSERT_EQ(exit_code, 0) << client.output();
    const std::string key = camera.receive<std::string>();
    EXPECT_EQ(camera.join(), 0);
    const std::string said = client.output();
    EXPECT_NE(said.find("logged in, security 1, resend 1"), std::string::npos) << said;
    EXPECT_NE(said.find("heard " + std::to_string(kAudioFrames) + " audio frames and saw " +
                        std::to_string(kVideoFrames) + " video frames intact"),
              std::string::npos)
        << said;
    ASSERT_EQ(key.size(), 8u) << said;
    EXPECT_NE(said.find("new key " + key + "\n"), std::string::npos) << said;
}

}  // namespace
