// An AV server written in script, run by Node, serving a native client that logs in and makes every
// request while the script is idle.
#include <gtest/gtest.h>
#include <pelx/av.h>
#include <pelx/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "node.h"
#include "peer_process.h"
#include "program.h"
#include "world.h"

namespace {

constexpr uint32_t kDone = 0x7f10;
constexpr uint32_t kTimeoutSec = 10;

/// Exits the peer with the line's number when a check fails, so that the test names it.
#define CHECK(condition) \
    if (!(condition)) _exit(__LINE__ % 250 + 1)

/// Goes online, takes the script device's session and logs in as "admin": the start's result.
int32_t startClient(lab::Channel& parent, const char* password, AvSecurityMode mode) {
    lab::goOnline();
    avInitialize(1);
    parent.meet("online");
    const int32_t sid = lab::succeeded(lab::acceptClient(), "accept");
    AVClientStartInConfig in{};
    in.cb = sizeof in;
    in.pelx_session_id = static_cast<uint32_t>(sid);
    in.timeout_sec = kTimeoutSec;
    in.account_or_identity = "admin";
    in.password_or_token = password;
    in.resend = 1;
    in.security_mode = mode;
    AVClientStartOutConfig out{};
    out.cb = sizeof out;
    return avClientStartEx(&in, &out);
}

void clientWithRequests(lab::Channel& parent, AvSecurityMode mode) {
    const lab::Core core;
    const int32_t av = lab::succeeded(startClient(parent, "script password", mode), "login");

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
    CHECK(avClientRequestChangeServerPassword(av, "admin", "script password", "new", key, sizeof key,
                                              &key_length, kTimeoutSec) < 0);

    avSendIOCtrl(av, kDone, "done", 4);
    parent.waitForEnd();
    avClientStop(av);
    avDeInitialize();
}

struct Refusal {
    const char* function;  ///< the script's password function, as av_server.js names it
    const char* password;  ///< what the client logs in with
    const char* error;     ///< what the start throws once it has returned
};

class ScriptAvServerRefuses : public testing::TestWithParam<Refusal> {};

// A failed check never reads as a known account, and its error reaches the script as the start's own
// exception, after the start has ended.
TEST_P(ScriptAvServerRefuses, TheLoginAndThrowsTheErrorWhenTheStartReturns) {
    const Refusal refusal = GetParam();
    setenv("PELX_LIBRARY", PELX_LIBRARY_FILE, 1);
    lab::World world;
    lab::Peer client(world.device, [refusal](lab::Channel& parent) {
        const lab::Core core;
        CHECK(startClient(parent, refusal.password, AV_SECURITY_SIMPLE) < 0);
        parent.waitForEnd();
        avDeInitialize();
    });
    client.meet("online");
    lab::Program server(
        world.client, {PELX_NODE, PELX_SCRIPTS "/av_server.js", lab::kUid, lab::kKey, "0", refusal.function});
    const int exit_code = server.join();
    EXPECT_EQ(client.join(), 0);
    EXPECT_NE(exit_code, 0) << server.output();
    EXPECT_NE(server.output().find(refusal.error), std::string::npos) << server.output();
}

INSTANTIATE_TEST_SUITE_P(Binding, ScriptAvServerRefuses,
                         testing::Values(Refusal{"throws", "", "no passwords today"},
                                         // The right password, but no number that accepts it.
                                         Refusal{"nonumber", "script password",
                                                 "GetInt32: invalid value type undefined"}),
                         [](const auto& row) { return std::string(row.param.function); });

class ScriptAvServer : public testing::TestWithParam<AvSecurityMode> {};

TEST_P(ScriptAvServer, LogsAClientInAndAnswersEveryRequestFromScriptFunctions) {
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
        exit_code = server.join(std::chrono::milliseconds(15000));
    } catch (...) {
        ADD_FAILURE() << "hung: " << server.output() << " client " << client.join();
    }
    ASSERT_EQ(exit_code, 0) << server.output();
    EXPECT_EQ(client.join(), 0);
    EXPECT_NE(server.output().find("serving admin auth 0 resend 1"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("script threw: no changes here"), std::string::npos) << server.output();
    EXPECT_NE(server.output().find("stopped 0"), std::string::npos) << server.output();
}

/// Asks for a token when the script is busy; the exit that the script makes meanwhile ends the request.
void requestingClient(lab::Channel& parent) {
    const lab::Core core;
    const int32_t av = lab::succeeded(startClient(parent, "script password", AV_SECURITY_SIMPLE), "login");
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

INSTANTIATE_TEST_SUITE_P(Binding, ScriptAvServer, testing::Values(AV_SECURITY_SIMPLE, AV_SECURITY_DTLS),
                         [](const auto& row) { return row.param == AV_SECURITY_DTLS ? "Dtls" : "Plain"; });

}  // namespace
