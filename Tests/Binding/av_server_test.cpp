// An AV server written in script, run by Node, serving a native client: logins of each kind, every
// request while the script sends video and audio, and a stop in the middle of a request.
#include <gtest/gtest.h>
#include <pelx/av.h>
#include <pelx/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Support/waiting.h"
#include "node.h"
#include "peer_process.h"
#include "program.h"
#include "world.h"

namespace {

constexpr uint32_t kDone = 0x7f10;
constexpr uint8_t kWordChannel = 1;
constexpr uint32_t kTimeoutSec = 10;
constexpr char kPassword[] = "script password";
constexpr int kFramesAround = 10;  ///< frames that arrive before the requests, and again after them
constexpr size_t kFrameInfoBytes = 16;
constexpr size_t kAudioBytes = 160;
constexpr uint32_t kRequestFrames = 1000000;  ///< the first number of the frames sent inside requests

/// Exits the peer with the line's number when a check fails, so that the test names it.
#define CHECK(condition) \
    if (!(condition)) _exit(__LINE__ % 250 + 1)

struct Login {
    AvAuthType auth = AV_AUTH_PASSWORD;
    const char* account = "admin";
    const char* secret = kPassword;
};

/// Goes online, takes the script device's session and logs in: the start's result.
int32_t startClient(lab::Channel& parent, AvSecurityMode mode, const Login& login = {},
                    int32_t* session = nullptr) {
    lab::goOnline();
    avInitialize(1);
    parent.meet("online");
    const int32_t sid = lab::succeeded(lab::acceptClient(), "accept");
    // Open before the script can say a word on it.
    CHECK(PELX_Session_Channel_ON(sid, kWordChannel) == 0);
    if (session != nullptr) *session = sid;
    AVClientStartInConfig in{};
    in.cb = sizeof in;
    in.pelx_session_id = static_cast<uint32_t>(sid);
    in.timeout_sec = kTimeoutSec;
    in.account_or_identity = login.account;
    in.password_or_token = login.secret;
    in.resend = 1;
    in.security_mode = mode;
    in.auth_type = login.auth;
    AVClientStartOutConfig out{};
    out.cb = sizeof out;
    return avClientStartEx(&in, &out);
}

uint32_t numberIn(const char* info) {
    uint32_t number = 0;
    std::memcpy(&number, info + 4, sizeof number);
    return number;
}

/// Takes the script's video and audio as they come, and checks each against its number: with resend,
/// every frame arrives whole and in order.
class Receiver {
public:
    explicit Receiver(int32_t av) : av_(av), thread_([this] { run(); }) {}
    ~Receiver() {
        stop_ = true;
        thread_.join();
    }
    int frames() const { return static_cast<int>(frames_); }
    int requestFrames() const { return static_cast<int>(request_frames_); }
    int audio() const { return static_cast<int>(audio_); }

private:
    void run() {
        std::vector<char> frame(4096);
        char info[64];
        char sound[512];
        while (!stop_) {
            int32_t size = 0, expected = 0, info_size = 0;
            uint32_t index = 0;
            const int32_t got = avRecvFrameData2(av_, frame.data(), static_cast<int32_t>(frame.size()), &size,
                                                 &expected, info, sizeof info, &info_size, &index);
            if (got >= 0) {
                const uint32_t number = numberIn(info);
                const bool from_request = number >= kRequestFrames;
                CHECK(info_size == static_cast<int32_t>(kFrameInfoBytes) &&
                      number == (from_request ? kRequestFrames + request_frames_.load() : frames_.load()));
                CHECK(got == static_cast<int32_t>(200 + (number * 97) % 1800));
                for (int32_t i = 0; i < got; ++i)
                    CHECK(static_cast<uint8_t>(frame[i]) == ((number * 7 + i) & 0xff));
                ++(from_request ? request_frames_ : frames_);
            } else {
                CHECK(got == AV_ER_DATA_NOREADY);
            }
            uint32_t audio_number = 0;
            const int32_t heard = avRecvAudioData(av_, sound, sizeof sound, info, sizeof info, &audio_number);
            if (heard >= 0) {
                const uint32_t number = numberIn(info);
                CHECK(heard == static_cast<int32_t>(kAudioBytes) && number == audio_);
                for (int32_t i = 0; i < heard; ++i)
                    CHECK(static_cast<uint8_t>(sound[i]) == ((number + 3 * i) & 0xff));
                ++audio_;
            }
            if (got < 0 && heard < 0) usleep(2000);  // the library offers no wait for the next frame
        }
    }

    const int32_t av_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> frames_{0};
    std::atomic<uint32_t> request_frames_{0};
    std::atomic<uint32_t> audio_{0};
    std::thread thread_;
};

void waitForFrames(const Receiver& receiver, int count) {
    CHECK(test::eventually([&] { return receiver.frames() >= count && receiver.audio() >= count; }));
}

void makeEveryRequest(int32_t av) {
    char token[1024] = {};
    int32_t status = 0;
    CHECK(avClientRequestTokenWithIdentity(av, "viewer", "phone", token, sizeof token, &status,
                                           kTimeoutSec) == 0);
    CHECK(std::strcmp(token, "token of viewer") == 0 && status == 7);
    CHECK(avClientRequestDeleteTokenWithIdentity(av, "viewer", &status, kTimeoutSec) == 0 && status == 3);

    AvIdentity* identities = nullptr;
    uint32_t count = 0;
    CHECK(avClientRequestIdentityArray(av, &identities, &count, &status, kTimeoutSec) == 0);
    CHECK(count == 3 && std::strcmp(identities[1].identity, "second") == 0 && identities[2].length == 119);
    avClientFreeIdentityArray(identities);

    uint8_t* ability = nullptr;
    uint32_t size = 0;
    CHECK(avClientRequestServerAbility(av, &ability, &size, kTimeoutSec) == 0);
    CHECK(size == 4 && std::memcmp(ability, "abc", 4) == 0);
    avClientFreeServerAbility(ability);

    QOVAJsonObject* response = nullptr;
    CHECK(avSendJSONCtrlRequest(av, R"({"func":"getTime","args":{"zone":2}})", &response, kTimeoutSec) == 0);
    // The device wraps the script's answer with the status that its function returned.
    CHECK(std::strcmp(QOVA_Json_Obj_To_String(response),
                      R"({"statusCode":0,"content":{"func":"getTime","args":{"zone":2}}})") == 0);
    avFreeJSONCtrlResponse(response);

    // The script's function throws: the change is refused and the key stays.
    char key[9] = {};
    uint32_t key_length = 0;
    CHECK(avClientRequestChangeServerPassword(av, "admin", kPassword, "new", key, sizeof key, &key_length,
                                              kTimeoutSec) < 0);
}

/// The second answers of the script: a refused identity list, no ability, a text that is no JSON, and a
/// status that is no number.
void makeRequestsAnsweredEmpty(int32_t av) {
    AvIdentity* identities = nullptr;
    uint32_t count = 7;
    int32_t status = 0;
    const int32_t listed = avClientRequestIdentityArray(av, &identities, &count, &status, kTimeoutSec);
    CHECK(listed == 0 && status == -1 && count == 0);
    avClientFreeIdentityArray(identities);

    uint8_t* ability = nullptr;
    uint32_t size = 0;
    CHECK(avClientRequestServerAbility(av, &ability, &size, kTimeoutSec) == 0);
    CHECK(size == 5 && std::memcmp(ability, "NULL", 5) == 0);
    avClientFreeServerAbility(ability);

    QOVAJsonObject* response = nullptr;
    CHECK(avSendJSONCtrlRequest(av, R"({"func":"broken","args":{}})", &response, kTimeoutSec) == 0);
    CHECK(std::strcmp(QOVA_Json_Obj_To_String(response), R"({"statusCode":9})") == 0);
    avFreeJSONCtrlResponse(response);

    response = nullptr;
    CHECK(avSendJSONCtrlRequest(av, R"({"func":"nonumber","args":{}})", &response, kTimeoutSec) == 0);
    CHECK(std::strcmp(QOVA_Json_Obj_To_String(response), R"({"statusCode":0,"content":{}})") == 0);
    avFreeJSONCtrlResponse(response);
}

void clientWithRequests(lab::Channel& parent, AvSecurityMode mode) {
    const lab::Core core;
    const int32_t av = lab::succeeded(startClient(parent, mode), "login");
    {
        const Receiver receiver(av);
        waitForFrames(receiver, kFramesAround);
        makeEveryRequest(av);
        makeRequestsAnsweredEmpty(av);
        const int after = receiver.frames();
        waitForFrames(receiver, after + kFramesAround);
        // The JSON request's function sent a frame of its own, through the read thread that waited for it.
        CHECK(receiver.requestFrames() == 1);
    }
    avSendIOCtrl(av, kDone, "done", 4);
    parent.waitForEnd();
    avClientStop(av);
    avDeInitialize();
}

class ScriptAvServer : public testing::TestWithParam<AvSecurityMode> {};

TEST_P(ScriptAvServer, AnswersEveryRequestWhileItSendsVideoAndAudio) {
    const AvSecurityMode mode = GetParam();
    setenv("PELX_LIBRARY", PELX_LIBRARY_FILE, 1);
    lab::World world;
    lab::Peer client(world.device, [mode](lab::Channel& parent) { clientWithRequests(parent, mode); });
    client.meet("online");
    // The policy makes a callback's exception reach the script's handler, as the platform does.
    lab::Program server(world.client, {PELX_NODE, "--force-node-api-uncaught-exceptions-policy=true",
                                       PELX_SCRIPTS "/av_server.js", lab::kUid, lab::kKey,
                                       std::to_string(static_cast<int>(mode))});
    int exit_code = -1;
    try {
        exit_code = server.join(std::chrono::milliseconds(30000));
    } catch (...) {
        ADD_FAILURE() << "hung: " << server.output() << " client " << client.join();
    }
    ASSERT_EQ(exit_code, 0) << server.output();
    EXPECT_EQ(client.join(), 0);
    EXPECT_NE(server.output().find("serving admin auth 0 resend 1"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("script threw: no changes here"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("script threw: GetInt32: invalid value type string"), std::string::npos)
        << server.output();
    EXPECT_NE(server.output().find("stopped 0"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("ended"), std::string::npos) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Binding, ScriptAvServer, testing::Values(AV_SECURITY_SIMPLE, AV_SECURITY_DTLS),
                         [](const auto& row) { return row.param == AV_SECURITY_DTLS ? "Dtls" : "Plain"; });

/// One start of the script's, with login functions of one kind, and one login of the client's.
struct LoginCase {
    const char* name;
    Login login;
    bool accepted;
    const char* said;  ///< what the script prints, or the error that its start throws
    bool throws;       ///< the function's error is the start's own, thrown once the start has ended
};

class ScriptAvServerLogin : public testing::TestWithParam<LoginCase> {};

TEST_P(ScriptAvServerLogin, TakesOnlyANumberNotBelowZeroFromItsFunctionAsAKnownAccount) {
    const LoginCase& row = GetParam();
    setenv("PELX_LIBRARY", PELX_LIBRARY_FILE, 1);
    lab::World world;
    lab::Peer client(world.device, [&row](lab::Channel& parent) {
        const lab::Core core;
        const int32_t av = startClient(parent, AV_SECURITY_SIMPLE, row.login);
        CHECK((av >= 0) == row.accepted);
        parent.waitForEnd();
        if (av >= 0) avClientStop(av);
        avDeInitialize();
    });
    client.meet("online");
    lab::Program server(world.client, {PELX_NODE, PELX_SCRIPTS "/av_server.js", lab::kUid, lab::kKey, "0",
                                       std::string("login:") + row.name});
    const int exit_code = server.join();
    EXPECT_EQ(client.join(), 0);
    EXPECT_NE(server.output().find(row.said), std::string::npos) << server.output();
    EXPECT_EQ(exit_code != 0, row.throws) << server.output();
}

constexpr Login kToken{AV_AUTH_TOKEN, "viewer", "token of viewer"};

INSTANTIATE_TEST_SUITE_P(
    Binding, ScriptAvServerLogin,
    testing::Values(LoginCase{"throws", {AV_AUTH_PASSWORD, "admin", ""}, false, "no passwords today", true},
                    LoginCase{"absent", {AV_AUTH_PASSWORD, "admin", ""}, false, "start answered -", false},
                    // The right password with no number is the row that tells the refusal -1 from 0; the
                    // answer's failed conversion is the start's error.
                    LoginCase{"nonumber", {}, false, "GetInt32: invalid value type undefined", true},
                    LoginCase{"tokenaccepts", kToken, true, "start answered an index for viewer", false},
                    LoginCase{"tokenrefuses", kToken, false, "start answered -", false}),
    [](const auto& row) { return std::string(row.param.name); });

/// Asks for something that the script's stop interrupts: the request fails, and so does the next.
void clientWhoseRequestIsStopped(lab::Channel& parent, bool in_callback) {
    const lab::Core core;
    int32_t sid = -1;
    const int32_t av = lab::succeeded(startClient(parent, AV_SECURITY_SIMPLE, {}, &sid), "login");
    // The script's start has returned once its word comes; unless stopping from inside the request, it
    // sleeps from the moment that the word leaves.
    char word = 0;
    CHECK(PELX_Session_Read(sid, &word, 1, kTimeoutSec * 1000, kWordChannel) == 1);
    QOVAJsonObject* response = nullptr;
    const int32_t asked = avSendJSONCtrlRequest(av, in_callback ? R"({"func":"stop"})" : R"({"func":"late"})",
                                                &response, kTimeoutSec);
    if (asked == 0) avFreeJSONCtrlResponse(response);
    parent.send(asked);
    // Either the word or the end of the session, which follows it, says that the stop has returned.
    PELX_Session_Read(sid, &word, 1, kTimeoutSec * 1000, kWordChannel);
    uint8_t* ability = nullptr;
    uint32_t size = 0;
    parent.send(avClientRequestServerAbility(av, &ability, &size, kTimeoutSec));
    parent.waitForEnd();
    avClientStop(av);
    avDeInitialize();
}

class ScriptAvServerStops : public testing::TestWithParam<bool> {};

TEST_P(ScriptAvServerStops, InTheMiddleOfARequestAndEndsWithoutDeadlock) {
    const bool in_callback = GetParam();
    setenv("PELX_LIBRARY", PELX_LIBRARY_FILE, 1);
    lab::World world;
    lab::Peer client(world.device, [in_callback](lab::Channel& parent) {
        clientWhoseRequestIsStopped(parent, in_callback);
    });
    client.meet("online");
    lab::Program server(world.client, {PELX_NODE, PELX_SCRIPTS "/av_server.js", lab::kUid, lab::kKey, "0",
                                       in_callback ? "stop:callback" : "stop:outstanding"});
    int exit_code = -1;
    try {
        exit_code = server.join(std::chrono::milliseconds(20000));
    } catch (...) {
        ADD_FAILURE() << "hung: " << server.output();
    }
    EXPECT_EQ(exit_code, 0) << server.output();
    const int32_t asked = client.receive<int32_t>();
    const int32_t next = client.receive<int32_t>();
    EXPECT_EQ(client.join(), 0);
    EXPECT_NE(server.output().find(in_callback ? "stopped inside the request 0"
                                               : "stopped while a request waits 0"),
              std::string::npos)
        << server.output();
    EXPECT_NE(server.output().find("ended"), std::string::npos) << server.output();
    if (!in_callback) {
        EXPECT_NE(server.output().find("request served while the stop waits"), std::string::npos)
            << server.output();
    }
    // The interrupted request may still have its answer, which the read thread gives before it ends.
    EXPECT_LT(next, 0) << "the request made after the stop; the one before answered " << asked << "\n"
                       << server.output();
}

INSTANTIATE_TEST_SUITE_P(Binding, ScriptAvServerStops, testing::Bool(), [](const auto& row) {
    return row.param ? "FromInsideTheRequest" : "WhileTheRequestWaits";
});

/// Asks for a token when the script is busy; the exit that the script makes meanwhile ends the request.
void requestingClient(lab::Channel& parent) {
    const lab::Core core;
    const int32_t av = lab::succeeded(startClient(parent, AV_SECURITY_SIMPLE), "login");
    parent.meet("ask");
    char token[1024] = {};
    int32_t status = 0;
    avClientRequestTokenWithIdentity(av, "viewer", "phone", token, sizeof token, &status, kTimeoutSec);
    parent.waitForEnd();
    avClientStop(av);
    avDeInitialize();
}

// The exit takes the connection, which the read thread holds while the request waits for the script.
TEST(ScriptAvServerExits, WhileARequestWaitsForTheScriptThread) {
    setenv("PELX_LIBRARY", PELX_LIBRARY_FILE, 1);
    lab::World world;
    lab::Peer client(world.device, requestingClient);
    client.meet("online");
    lab::Program server(world.client, {PELX_NODE, PELX_SCRIPTS "/av_exit.js", lab::kUid, lab::kKey});
    int exit_code = -1;
    try {
        server.waitForLine("busy");
        client.meet("ask");
        exit_code = server.join(std::chrono::milliseconds(15000));
    } catch (...) {
        ADD_FAILURE() << "hung: " << server.output();
    }
    EXPECT_EQ(exit_code, 0) << server.output();
    EXPECT_EQ(client.join(), 0);
    EXPECT_NE(server.output().find("served 1 during the exit"), std::string::npos) << server.output();
}

}  // namespace
