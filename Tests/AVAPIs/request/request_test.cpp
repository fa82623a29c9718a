// The six requests from a real client to a real device: answered at once and from another thread later,
// refused without a handler, timed out, many at once, ended by a stop, and the password change that
// gives the device a new key. No secret reaches a log line on either side.
#include <future>

#include "AVAPIs/request/request_fixture.h"

namespace {

using namespace test;

constexpr uint32_t kPatienceSec = 10;

struct Asked {
    int32_t result;
    std::string what;  ///< what came back, in words the test compares
};

Asked askToken(int32_t av) {
    char token[64] = "untouched";
    int32_t status = -99;
    const int32_t result = avClientRequestTokenWithIdentity(av, "viewer", "description-secret", token,
                                                            sizeof token, &status, kPatienceSec);
    return {result, std::string(token) + " " + std::to_string(status)};
}

Asked askDelete(int32_t av) {
    int32_t status = -99;
    const int32_t result = avClientRequestDeleteTokenWithIdentity(av, "viewer", &status, kPatienceSec);
    return {result, std::to_string(status)};
}

Asked askIdentities(int32_t av) {
    AvIdentity* identities = nullptr;
    uint32_t count = 99;
    int32_t status = -99;
    const int32_t result = avClientRequestIdentityArray(av, &identities, &count, &status, kPatienceSec);
    std::string what = std::to_string(count) + " " + std::to_string(status);
    for (uint32_t i = 0; i < count && identities != nullptr; ++i)
        what += " " + std::string(identities[i].identity) + "/" + std::to_string(identities[i].length);
    if (identities != nullptr) {
        EXPECT_EQ(avClientFreeIdentityArray(identities), 0);
    }
    return {result, what};
}

Asked askAbility(int32_t av) {
    uint8_t* ability = nullptr;
    uint32_t size = 99;
    const int32_t result = avClientRequestServerAbility(av, &ability, &size, kPatienceSec);
    std::string what = std::to_string(size);
    for (uint32_t i = 0; i < size && ability != nullptr; ++i) what += " " + std::to_string(ability[i]);
    if (ability != nullptr) {
        EXPECT_EQ(avClientFreeServerAbility(ability), 0);
    }
    return {result, what};
}

Asked askJson(int32_t av, const char* request) {
    QOVAJsonObject* response = nullptr;
    const int32_t result = avSendJSONCtrlRequest(av, request, &response, kPatienceSec);
    std::string what = response != nullptr ? QOVA_Json_Obj_To_String(response) : "null";
    if (response != nullptr) {
        EXPECT_EQ(avFreeJSONCtrlResponse(response), 0);
    }
    return {result, what};
}

constexpr char kEcho[] = R"({"func":"echo","args":{"k":"json-secret-value"}})";

/// Every request but the password change, which changes the device for the rest of the pair.
void expectAllAnswered(int32_t av) {
    const Asked token = askToken(av);
    EXPECT_EQ(token.result, 0);
    EXPECT_EQ(token.what, "token-for-viewer 7");
    EXPECT_EQ(askDelete(av).what, "11");
    const Asked identities = askIdentities(av);
    EXPECT_EQ(identities.result, 0);
    EXPECT_EQ(identities.what, "2 3 alice/5 bob/3");
    const Asked ability = askAbility(av);
    EXPECT_EQ(ability.result, 0);
    EXPECT_EQ(ability.what, "6 1 2 3 0 255 7");
    const Asked echo = askJson(av, kEcho);
    EXPECT_EQ(echo.result, 0);
    EXPECT_EQ(echo.what, R"({"statusCode":200,"statusMsg":"OK","content":{"k":"json-secret-value"}})");
    EXPECT_EQ(askJson(av, R"({"func":"plain"})").what, R"({"statusCode":201})");
    EXPECT_EQ(askJson(av, R"({"func":"other"})").what, R"({"statusCode":404})");
}

class Requests : public testing::TestWithParam<Answering> {};

TEST_P(Requests, AreAnsweredAndLeaveNoSecretInALog) {
    const LogCapture log;
    RequestPair pair({.answering = GetParam()});
    ASSERT_GE(pair.client(), 0);
    EXPECT_EQ(pair.serverAsked(), AV_ER_NOT_SUPPORTED);
    expectAllAnswered(pair.client());
    EXPECT_TRUE(pair.finish());
    EXPECT_FALSE(anySecretIn(log));
}

INSTANTIATE_TEST_SUITE_P(Answering, Requests, testing::Values(Answering::AtOnce, Answering::Later),
                         [](const testing::TestParamInfo<Answering>& each) {
                             return std::string(each.param == Answering::AtOnce ? "atOnce" : "later");
                         });

TEST(RequestsWithoutHandlers, AreRefusedByTheDeviceAndLeaveTheOutputs) {
    RequestPair pair({.callbacks = false});
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    const Asked token = askToken(av);
    EXPECT_EQ(token.result, AV_ER_REQUEST_NOT_HANDLED);
    EXPECT_EQ(token.what, "untouched -99");
    EXPECT_EQ(askDelete(av).result, AV_ER_REQUEST_NOT_HANDLED);
    const Asked identities = askIdentities(av);
    EXPECT_EQ(identities.result, AV_ER_REQUEST_NOT_HANDLED);
    EXPECT_EQ(identities.what, "0 0");
    const Asked ability = askAbility(av);
    EXPECT_EQ(ability.result, AV_ER_REQUEST_NOT_HANDLED);
    EXPECT_EQ(ability.what, "0");
    char key[16] = {};
    uint32_t length = 99;
    EXPECT_EQ(avClientRequestChangeServerPassword(av, "admin", "right password", "new secret pw", key,
                                                  sizeof key, &length, kPatienceSec),
              AV_ER_REQUEST_NOT_HANDLED);
    EXPECT_EQ(length, 99U);
    EXPECT_EQ(askJson(av, kEcho).result, AV_ER_REQUEST_NOT_HANDLED);
    // The device itself answers a registration for push notifications, which it does not send.
    const Asked push = askJson(av, R"({"func":"addPushNotificationService","args":{}})");
    EXPECT_EQ(push.result, 0);
    EXPECT_EQ(push.what, R"({"statusCode":400,"statusMsg":"Bad Request"})");
}

// Without cloud recording the device takes and gives no endpoint, and says so with success.
TEST(EndpointRequests, AreAnsweredByTheDeviceItselfWhileCloudRecordingIsOff) {
    RequestPair pair({});
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    const char* success = R"({"statusCode":200,"statusMsg":"SUCCESS"})";
    const Asked set =
        askJson(av, R"({"func":"setCloudRecordingEndpoint","args":{"url":"https://cloud.invalid/x"}})");
    EXPECT_EQ(set.result, 0);
    EXPECT_EQ(set.what, success);
    const Asked get = askJson(av, R"({"func":"getCloudRecordingEndpoint"})");
    EXPECT_EQ(get.result, 0);
    EXPECT_EQ(get.what, success);
    EXPECT_EQ(askJson(av, R"({"func":"setCloudRecordingEndpoint"})").result, AV_ER_JSON_FORMAT);
}

TEST(RequestArguments, AreCheckedBeforeAnythingIsSent) {
    char token[8];
    int32_t status = 0;
    const std::string longIdentity(120, 'a');
    const std::string longPassword(257, 'p');
    char key[9];
    uint32_t length = 0;
    QOVAJsonObject* response = nullptr;
    EXPECT_EQ(avClientRequestTokenWithIdentity(0, longIdentity.c_str(), "", token, sizeof token, &status, 1),
              AV_ER_INVALID_ARG);
    EXPECT_EQ(avClientRequestTokenWithIdentity(0, "a", std::string(128, 'd').c_str(), token, sizeof token,
                                               &status, 1),
              AV_ER_INVALID_ARG);
    EXPECT_EQ(avClientRequestDeleteTokenWithIdentity(0, longIdentity.c_str(), &status, 1), AV_ER_INVALID_ARG);
    EXPECT_EQ(avClientRequestChangeServerPassword(0, "a", "b", "c", key, 8, &length, 1), AV_ER_INVALID_ARG);
    EXPECT_EQ(
        avClientRequestChangeServerPassword(0, longPassword.c_str(), "b", "c", key, sizeof key, &length, 1),
        AV_ER_INVALID_ARG);
    EXPECT_EQ(avSendJSONCtrlRequest(0, R"({"args":1})", &response, 1), AV_ER_JSON_FORMAT);
    EXPECT_EQ(avSendJSONCtrlRequest(0, "[1]", &response, 1), AV_ER_JSON_FORMAT);
    // Well-formed, but the module has not started.
    EXPECT_EQ(avSendJSONCtrlRequest(0, R"({"func":"x"})", &response, 1), AV_ER_NOT_INITIALIZED);
    EXPECT_EQ(avClientFreeIdentityArray(nullptr), AV_ER_INVALID_ARG);
    EXPECT_EQ(avClientFreeServerAbility(nullptr), AV_ER_INVALID_ARG);
    EXPECT_EQ(avFreeJSONCtrlResponse(nullptr), AV_ER_INVALID_ARG);
}

TEST(RequestWaits, EndByTimeOutOrByTheStopAndLaterRequestsStillWork) {
    RequestPair pair({.answering = Answering::Never});
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    AvIdentity* identities = nullptr;
    uint32_t count = 0;
    int32_t status = 0;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(avClientRequestIdentityArray(av, &identities, &count, &status, 1), AV_ER_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
    // The connection goes on: what the device answers at once still comes.
    EXPECT_EQ(askToken(av).what, "token-for-viewer 7");

    // Without a time-out only the end of the connection ends the wait.
    auto waiting = std::async(std::launch::async, [av] {
        uint8_t* ability = nullptr;
        uint32_t size = 0;
        return avClientRequestServerAbility(av, &ability, &size, 0);
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    avClientStop(av);
    EXPECT_EQ(waiting.get(), AV_ER_CLIENT_FORCE_STOPPED);
    EXPECT_EQ(askToken(av).result, AV_ER_INVALID_ARG);
}

/// A device drops an IO frame of more packets than it holds, and the IO frames behind it would wait until
/// their time-out: a request that large is refused at once, and the ones after it are answered.
TEST(RequestSize, ARequestLargerThanOneIoMessageIsRefusedAndTheNextIsAnswered) {
    RequestPair pair({});
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    const std::string text = R"({"func":"echo","args":{"k":")" + std::string(128 * 1024, 'x') + R"("}})";
    QOVAJsonObject* response = nullptr;
    EXPECT_EQ(avSendJSONCtrlRequest(av, text.c_str(), &response, kPatienceSec), AV_ER_EXCEED_MAX_SIZE);
    EXPECT_EQ(response, nullptr);
    EXPECT_EQ(askToken(av).what, "token-for-viewer 7");
    EXPECT_EQ(askJson(av, kEcho).result, 0);
}

// A device application may keep a send function past its connection: it then reaches nothing, and the
// requests that it never answered wait on until the client ends them.
TEST(RequestWaits, OutliveTheDevicesStopWhoseKeptSendFunctionsThenReachNothing) {
    RequestPair pair({.answering = Answering::Never});
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    auto list = std::async(std::launch::async, [av] {
        AvIdentity* identities = nullptr;
        uint32_t count = 0;
        int32_t status = 0;
        return avClientRequestIdentityArray(av, &identities, &count, &status, 0);
    });
    auto ability = std::async(std::launch::async, [av] {
        uint8_t* bytes = nullptr;
        uint32_t size = 0;
        return avClientRequestServerAbility(av, &bytes, &size, 0);
    });
    pair.device().send(std::string("stale"));
    EXPECT_EQ(pair.device().receive<int32_t>(), AV_ER_INVALID_ARG);
    EXPECT_EQ(pair.device().receive<int32_t>(), AV_ER_INVALID_ARG);
    EXPECT_EQ(list.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    avClientStop(av);
    EXPECT_EQ(list.get(), AV_ER_CLIENT_FORCE_STOPPED);
    EXPECT_EQ(ability.get(), AV_ER_CLIENT_FORCE_STOPPED);
}

TEST(RequestWaits, EndWhenTheModuleEnds) {
    RequestPair pair({.answering = Answering::Never});
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    auto waiting = std::async(std::launch::async, [av] {
        uint8_t* bytes = nullptr;
        uint32_t size = 0;
        return avClientRequestServerAbility(av, &bytes, &size, 0);
    });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(avDeInitialize(), 0);
    EXPECT_EQ(waiting.get(), AV_ER_CLIENT_FORCE_STOPPED);
}

// A callback runs on the connection's read thread, which the stop and the module's end wait for.
TEST(RequestCallbacks, MayStopTheirOwnConnectionButNotEndTheModule) {
    RequestPair pair({});
    ASSERT_GE(pair.client(), 0);
    QOVAJsonObject* response = nullptr;
    // The device stops before its answer could go: none comes.
    EXPECT_NE(avSendJSONCtrlRequest(pair.client(), R"({"func":"logout"})", &response, 2), 0);
    pair.device().send(std::string("logged out"));
    EXPECT_EQ(pair.device().receive<int32_t>(), AV_ER_NO_PERMISSION);
    EXPECT_TRUE(pair.device().receive<bool>()) << "the read thread released the index";
    EXPECT_TRUE(pair.finish());
}

TEST(ManyRequests, FromSeveralThreadsAtOnceEachGetTheirOwnAnswer) {
    RequestPair pair({});
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    std::vector<std::future<void>> threads;
    for (int i = 0; i < 4; ++i)
        threads.push_back(std::async(std::launch::async, [av] { expectAllAnswered(av); }));
    for (auto& thread : threads) thread.get();
}

// A device answers a list later with the serial of the newest such request: the older one is given up
// and ends by its time-out, while a request of another kind in between is answered as usual.
TEST(ManyRequests, ALaterAnswerGoesToTheNewestRequestOfItsKind) {
    RequestPair pair({.answering = Answering::Later, .listsBeforeAnswer = 2});
    ASSERT_GE(pair.client(), 0);
    const int32_t av = pair.client();
    auto older = std::async(std::launch::async, [av] {
        AvIdentity* identities = nullptr;
        uint32_t count = 0;
        int32_t status = 0;
        return avClientRequestIdentityArray(av, &identities, &count, &status, 2);
    });
    ASSERT_TRUE(eventually([&] { return pair.listsAsked() > 0; })) << "the device has it first";
    auto newer = std::async(std::launch::async, [av] { return askIdentities(av); });
    EXPECT_EQ(askToken(av).what, "token-for-viewer 7");
    const Asked answered = newer.get();
    EXPECT_EQ(answered.result, 0);
    EXPECT_EQ(answered.what, "2 3 alice/5 bob/3");
    EXPECT_EQ(older.get(), AV_ER_TIMEOUT);
}

TEST(PasswordChange, GivesTheDeviceANewKeyThatClientsThenNeed) {
    RequestPair pair({});
    ASSERT_GE(pair.client(), 0);
    char key[16] = {};
    uint32_t length = 0;
    EXPECT_EQ(avClientRequestChangeServerPassword(pair.client(), "admin", "wrong", "new secret pw", key,
                                                  sizeof key, &length, kPatienceSec),
              AV_ER_WRONG_VIEWACC);
    ASSERT_EQ(avClientRequestChangeServerPassword(pair.client(), "admin", "right password", "new secret pw",
                                                  key, sizeof key, &length, kPatienceSec),
              0);
    EXPECT_EQ(length, 8U);
    pair.device().send(std::string("key"));
    EXPECT_EQ(pair.device().receive<std::string>(), key);

    pair.device().send(std::string("listen"));
    EXPECT_EQ(lab::connectTo({lab::kUid, lab::kKey}), PELX_ER_WRONG_AUTH_KEY);
    const int32_t sid = lab::connectTo({lab::kUid, key});
    EXPECT_GE(sid, 0);
    EXPECT_GE(pair.device().receive<int32_t>(), 0);
    if (sid >= 0) PELX_Session_Close(sid);
}

}  // namespace
