/*
 * Plants strings marked SECRET in the urls, headers, tokens, parameters, picture and answers of
 * the cloud recording and push calls, then reads the log files back and demands that the marker is
 * in none of them. The log levels are set before the first call, so that the requests which follow
 * are written out. A local HTTPS server plays both the cloud and the push service and gives its
 * queued answers in turn. The settings text that the module hands to a callback is kept under a
 * mutex and searched for as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "AVAPIs/av_fixture.h"
#include "AVAPIs/cloud/cloud_fixture.h"
#include "Support/https_server.h"
#include "cloud/cloud.h"
#include "pelx/core.h"
#include "pelx/global.h"

namespace {

using test::json;
using testing::HasSubstr;
using testing::Not;

std::mutex gSettingsMutex;
// Allocated once and not deleted, so a callback that comes late in the exit still finds a live
// string. Callers hold gSettingsMutex.
std::string& latestSettings() {
    static auto* const text = new std::string;
    return *text;
}

int32_t keepSettings(const char* settings) {
    const std::lock_guard lock(gSettingsMutex);
    latestSettings() = settings;
    return 0;
}

void ignoreConfig(const char* /*config*/) {}
void ignoreContract(const VSaaSContractInfo* /*contract*/) {}

TEST(CloudSecrets, NoneReachesALogFileAtTheMostVerboseLevel) {
    ASSERT_EQ(AV_Set_Log_Attr(LogAttr{"log_avapi.txt", LEVEL_VERBOSE, 0, 0}), 0);
    ASSERT_EQ(QOVA_Set_Log_Attr(LogAttr{"log_global.txt", LEVEL_VERBOSE, 0, 0}), 0);
    ASSERT_EQ(PELX_Set_Log_Attr(LogAttr{"log_pelx.txt", LEVEL_VERBOSE, 0, 0}), 0);

    test::HttpsServer server;
    const std::string endpoint = R"({"func":"setCloudRecordingEndpoint","args":{"url":")" +
                                 server.url("/events?sig=SECRET-EP") +
                                 R"(","header":{"Authorization":"Bearer SECRET-HDR"}}})";
    ASSERT_EQ(avEnableVSaaS(nullptr, endpoint.c_str(), ignoreConfig, ignoreContract), 0);
    const std::string stream =
        R"({"result":{"url":")" + server.url("/stream?ticket=SECRET-STREAM") + R"("}})";
    // The first notify uses two answers: one names the stream url, and the 403 then refuses the
    // request to that url.
    server.answer(200, stream);
    server.answer(403, "SECRET-STREAM-ANSWER");
    EXPECT_EQ(avServNotifyCloudRecordStream(json(R"({"token":"SECRET-ATTR"})").get(), 0, nullptr),
              AV_ER_VSAAS_REQUEST_FAILED);
    server.answer(400, R"({"error":{"code":-1002,"echo":"SECRET-ERROR-ANSWER"}})");
    EXPECT_EQ(avServNotifyCloudRecordStream(json(R"({"token":"SECRET-ATTR"})").get(), 0, nullptr),
              AV_ER_VSAAS_ERROR_1002);
    server.answer(200, R"({"echo":"SECRET-UNKNOWN-ANSWER"})");
    EXPECT_EQ(avServNotifyCloudRecordStream(json("{}").get(), 0, nullptr), AV_ER_VSAAS_UNKNOWN_ERROR);
    const std::string moved = R"({"func":"setCloudRecordingEndpoint","args":{"url":")" +
                              server.url("/moved?sig=SECRET-EP2") + R"(","header":{"X-Key":"SECRET-HDR2"}}})";
    EXPECT_EQ(OrvilaSetCloudRecordingEndpointCallback(moved.c_str()), 0);

    const test::StartedCore core;
    const test::AvModule module;
    ASSERT_EQ(avServEnablePushNotification("SECRET-KEY", nullptr, keepSettings), 0);
    PushInterface* push = getPushInterface();
    const std::string registration =
        R"({"service":"svc","url":")" + server.url("/push?auth=SECRET-REG") +
        R"(","token":"SECRET-REG-TOKEN","method":"POST","supportImageUpload":true})";
    ASSERT_EQ(push->AppendNotification(push, json(registration).get()), 0);
    server.answer(200, "SECRET-PUSH-ANSWER");
    server.answer(500, "SECRET-PUSH-FAILURE");
    const std::string picture = "SECRET-PICTURE";
    AvPushFileObject file{AV_PUSH_FILE_BY_BUFFER, static_cast<long>(picture.size()), picture.c_str()};
    EXPECT_EQ(avServPushThumbnail(json(R"({"msg":"SECRET-PARAM"})").get(), &file, 0), 0);
    EXPECT_EQ(avServPushNotification(json(R"({"msg":"SECRET-PARAM"})").get(), 0), AV_ER_HTTPS_FAILED);
    // Two requests for the first notify, one each for the next two, and two pushes make 6;
    // registering and moving the endpoint send none.
    EXPECT_EQ(server.requests().size(), 6u);

    std::string settings;
    {
        const std::lock_guard lock(gSettingsMutex);
        settings = latestSettings();
    }
    // An empty text is part of any text, so the last check needs settings to have arrived.
    ASSERT_FALSE(settings.empty());
    const std::string logs = test::allLogFiles();
    // The lines were written: this is no empty file that passes by itself.
    EXPECT_THAT(logs, HasSubstr("qovaCurlHttpsPerform ret["));
    EXPECT_THAT(logs, HasSubstr("add header[Authorization]"));
    EXPECT_THAT(logs, HasSubstr(server.url("/events")));
    // Each planted value contains the word, so one search covers them all.
    EXPECT_THAT(logs, Not(HasSubstr("SECRET")));
    EXPECT_THAT(logs, Not(HasSubstr(settings)));
}

}  // namespace
