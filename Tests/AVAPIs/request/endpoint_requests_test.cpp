// A client's JSON control requests to a device with cloud recording and push notification on: the endpoint
// that it sets reaches the application and comes back whole, and the push service that it registers is
// where the device's next event goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "AVAPIs/cloud/cloud_fixture.h"
#include "AVAPIs/session/start_fixture.h"
#include "Support/https_server.h"

namespace {

using namespace test;

constexpr uint32_t kPatienceSec = 10;
constexpr const char* kPushKey = "device push key";

/// The device application's record of the endpoints that it was told to keep.
std::mutex gConfigLock;
std::vector<std::string>& configs() {
    static auto* const kept = new std::vector<std::string>;
    return *kept;
}

void keepConfig(const char* config) {
    const std::lock_guard lock(gConfigLock);
    configs().emplace_back(config);
}

void keepContract(const VSaaSContractInfo*) {}
int32_t keepSettings(const char*) {
    return 0;
}

/// The answer's JSON value, or an empty one when the call failed or gave none.
pelx::OwnedJson ask(int32_t av, const std::string& request, int32_t& result) {
    QOVAJsonObject* response = nullptr;
    result = avSendJSONCtrlRequest(av, request.c_str(), &response, kPatienceSec);
    return pelx::OwnedJson(response);
}

std::string textOf(const pelx::OwnedJson& value) {
    return value ? QOVA_Json_Obj_To_String(value.get()) : "null";
}

/// The device: cloud recording from before the module starts, push notification after; it serves one
/// client, tells how many endpoints it kept and the last, and pushes an event when the test asks.
void device(int32_t sid, lab::Channel& test) {
    EXPECT_EQ(avEnableVSaaS("udid", nullptr, keepConfig, keepContract), 0);
    EXPECT_EQ(avInitialize(4), 4);
    EXPECT_EQ(avServEnablePushNotification(kPushKey, nullptr, keepSettings), 0);
    const AVServStartInConfig in = serverConfig(sid, AV_SECURITY_SIMPLE, 15, 1);
    AVServStartOutConfig out{};
    out.cb = sizeof(out);
    const int32_t av = avServStartEx(&in, &out);
    test.send(av);
    for (;;) {
        const std::string step = test.receive<std::string>();
        if (step == "done") break;
        if (step == "configs") {
            const std::lock_guard lock(gConfigLock);
            test.send(static_cast<int32_t>(configs().size()));
            test.send(configs().empty() ? std::string() : configs().back());
        }
        if (step == "push") test.send(avServPushNotification(json(R"({"event":"motion"})").get(), 10000));
    }
    if (av >= 0) avServStop(av);
    EXPECT_EQ(avDeInitialize(), 0);
}

TEST(EndpointRequests, SetTheDevicesCloudEndpointAndRegisterWhereItsPushesGo) {
    // The device, a process of its own, trusts the test's server through what it inherits.
    setenv("SSL_CERT_FILE", std::filesystem::absolute("trusted-servers.pem").c_str(), 1);
    setenv("no_proxy", "*", 1);
    Pair pair({.role = lab::Role::Client}, device);
    HttpsServer server;
    ASSERT_EQ(avInitialize(4), 4);
    const AVClientStartInConfig in =
        clientConfig(pair.sid(), AV_SECURITY_SIMPLE, "admin", "right password", 15);
    AVClientStartOutConfig out{};
    out.cb = sizeof(out);
    const int32_t av = avClientStartEx(&in, &out);
    ASSERT_GE(av, 0);
    ASSERT_GE(pair.peer().receive<int32_t>(), 0);
    auto keptByDevice = [&pair] {
        pair.peer().send(std::string("configs"));
        const auto count = pair.peer().receive<int32_t>();
        return std::make_pair(count, pair.peer().receive<std::string>());
    };

    // A quote in the URL and a header object travel as the values that they are, both ways.
    const std::string set =
        R"({"func":"setCloudRecordingEndpoint","args":{"url":"https://cloud.invalid/a\"b?x=1",)"
        R"("header":{"Auth":"a1"}}})";
    int32_t result = -1;
    EXPECT_EQ(textOf(ask(av, set, result)), R"({"statusCode":200,"statusMsg":"SUCCESS"})");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(keptByDevice(), std::make_pair(1, set));

    const pelx::OwnedJson got = ask(av, R"({"func":"getCloudRecordingEndpoint"})", result);
    ASSERT_EQ(result, 0);
    ASSERT_TRUE(got) << "no answer";
    QOVAJsonObject* content = nullptr;
    QOVAJsonObject* header = nullptr;
    const char* url = nullptr;
    const char* auth = nullptr;
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj(got.get(), "content", &content), 0) << textOf(got);
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj_String(content, "url", &url), 0) << textOf(got);
    EXPECT_STREQ(url, "https://cloud.invalid/a\"b?x=1");
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj(content, "header", &header), 0) << textOf(got);
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj_String(header, "Auth", &auth), 0) << textOf(got);
    EXPECT_STREQ(auth, "a1");

    // An endpoint that cloud recording cannot keep is refused, and the one kept stays.
    const std::string tooLong = R"({"func":"setCloudRecordingEndpoint","args":{"url":"https://h/)" +
                                std::string(1100, 'u') + R"("}})";
    EXPECT_EQ(textOf(ask(av, tooLong, result)), R"({"statusCode":400,"statusMsg":"Bad Request"})");
    EXPECT_EQ(result, 0);
    EXPECT_EQ(keptByDevice().first, 1);

    // A registration needs its url; the device pushes to the one that it took.
    const struct {
        std::string request;
        const char* answer;
    } registrations[] = {
        {R"({"func":"addPushNotificationService"})", R"({"statusCode":400,"statusMsg":"Bad Request"})"},
        {R"({"func":"addPushNotificationService","args":{"service":"s"}})",
         R"({"statusCode":400,"statusMsg":"Bad Request"})"},
        {R"({"func":"addPushNotificationService","args":{"service":"s","url":")" + server.url("/push?id=1") +
             R"("}})",
         R"({"statusCode":200,"statusMsg":"OK"})"},
    };
    for (const auto& one : registrations) {
        EXPECT_EQ(textOf(ask(av, one.request, result)), one.answer) << one.request;
        EXPECT_EQ(result, 0);
    }
    pair.peer().send(std::string("push"));
    EXPECT_EQ(pair.peer().receive<int32_t>(), 0);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/push?id=1&event=motion");

    pair.peer().send(std::string("done"));
    avClientStop(av);
    EXPECT_EQ(avDeInitialize(), 0);
}

}  // namespace
