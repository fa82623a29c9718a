/*
 * Runs the cloud recording calls against a test HTTPS server that gives queued answers and keeps
 * the requests it received. A test enables the feature with an endpoint text, queues answers and
 * sends a notification; the library asks the endpoint for a stream URL, tells the contract
 * callback and then requests that stream. The two callbacks write into one record under a mutex,
 * and the tests compare it with the server's list of requests. The tests check total counts, so
 * they rely on an empty record and a library that is not yet enabled when they start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AVAPIs/av_fixture.h"
#include "AVAPIs/cloud/cloud_fixture.h"
#include "Support/https_server.h"
#include "Support/waiting.h"
#include "Support/wall_clock.h"
#include "cloud/cloud.h"

namespace {

using test::HttpsServer;
using test::json;
using namespace std::chrono_literals;

/// What the application's two callbacks were told.
struct Told {
    // Guards both lists, because some tests notify or set the endpoint from a second thread while
    // the test's own thread goes on.
    std::mutex mutex;
    std::vector<VSaaSContractInfo> contracts;
    std::vector<std::string> configs;
};

Told& told() {
    // The record is never deleted, so a callback that comes while the process is ending still
    // finds it.
    static auto* const instance = new Told;
    return *instance;
}

void keepContract(const VSaaSContractInfo* contract) {
    const std::lock_guard lock(told().mutex);
    // Stores a copy of the struct, so that a test can look at it after the callback has returned.
    told().contracts.push_back(*contract);
}

/// The first answer comes once the whole time-out has passed, as the library's clock sees it.
void spendTheTimeOut(const VSaaSContractInfo* contract) {
    keepContract(contract);
    // Moves the clock and does not wait. The test that uses this callback must move the clock back
    // by the same 10 seconds.
    test::passTime(10s);
}

void keepConfig(const char* config) {
    const std::lock_guard lock(told().mutex);
    told().configs.emplace_back(config);
}

std::string config(const std::string& url, const std::string& header = "") {
    // The header is pasted in as raw JSON, so a caller can also pass something that is no object.
    // An empty string leaves the member out altogether, which differs from sending an empty
    // object.
    const std::string headerMember = header.empty() ? "" : R"(,"header":)" + header;
    return R"({"func":"setCloudRecordingEndpoint","args":{"url":")" + url + "\"" + headerMember + "}}";
}

std::string streamAnswer(const std::string& url, const std::string& contract = "") {
    // The contract text must bring its own leading comma, as it is put straight after the URL's
    // closing quote. With url "u" and contract ,"video_max_fps":9 the result object is
    // {"url":"u","video_max_fps":9}.
    return R"({"result":{"url":")" + url + "\"" + contract + "}}";
}

// Starts with a comma to fit streamAnswer. The line break inside the raw string falls between two
// members, where JSON allows white space.
constexpr const char* kFullContract =
    R"(,"contract_type":"fulltime","event_recording_max_length":60,"recording_max_kbps":4096,
    "video_max_fps":30,"video_max_height":720,"video_max_width":1280,"vsaas_type":"basic")";

class CloudRecording : public testing::Test {
protected:
    void enable(const std::string& text) {
        ASSERT_EQ(avEnableVSaaS("udid", text.c_str(), keepConfig, keepContract), 0);
    }

    int32_t notify(const std::string& attributes, uint32_t timeoutMs = 0, uint32_t* abort = nullptr) {
        // The temporary that json returns lives until the whole statement ends, so the attributes
        // stay valid during the call, even when it blocks.
        return avServNotifyCloudRecordStream(json(attributes).get(), timeoutMs, abort);
    }

    std::vector<VSaaSContractInfo> contracts() {
        const std::lock_guard lock(told().mutex);
        return told().contracts;
    }

    HttpsServer server_;
};

TEST_F(CloudRecording, AsksForTheStreamWithTheAttributesAsTheyAreAndThenGoesThere) {
    enable(config(server_.url("/events?camera=7"), R"({"X-Api-Key":"k1","X-Trace":"t-9"})"));
    // Answers are used up in the order they are queued: this one serves the request to the
    // endpoint, the 204 after it the request to the stream.
    server_.answer(200, streamAnswer(server_.url("/stream/42?ticket=abc"), kFullContract));
    server_.answer(204);

    ASSERT_EQ(notify(R"({"kind":"motion","at":5,"note":"x&y=z"})"), 0);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Unescaped: an ampersand in a value starts a parameter of its own.
    EXPECT_EQ(requests[0].target, "/events?camera=7&kind=motion&at=5&note=x&y=z");
    EXPECT_EQ(requests[1].target, "/stream/42?ticket=abc");
    // The configured header goes with the stream's request as well, not just with the one to the
    // endpoint.
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("X-Api-Key"), "k1");
        EXPECT_EQ(request.header("X-Trace"), "t-9");
    }

    const auto given = contracts();
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(given[0].cb, sizeof(VSaaSContractInfo));
    // The literal pins the layout: if the struct grew, the comparison with sizeof would still
    // hold, but this one would fail.
    EXPECT_EQ(given[0].cb, 28u);
    EXPECT_EQ(given[0].contract_type, VSAAS_FULLTIME);
    EXPECT_EQ(given[0].event_recording_max_sec, 60u);
    EXPECT_EQ(given[0].recording_max_kbps, 4096u);
    EXPECT_EQ(given[0].video_max_fps, 30u);
    EXPECT_EQ(given[0].video_max_high, 720u);
    EXPECT_EQ(given[0].video_max_width, 1280u);

    // A blank, which is not escaped either, makes a URL that the HTTPS client refuses.
    EXPECT_EQ(notify(R"({"kind":"a b"})"), AV_ER_HTTPS_FAILED);
    // Still the two requests from before, so the refused URL never reached the server.
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(CloudRecording, GivesAContractWithoutItsMembersAsUnknownAndStillGoesToTheStream) {
    enable(config(server_.url("/e?x=1")));
    // The first contract has two of its members and the second has none. No answer is queued for
    // the stream request, and the server's default one passes as a success.
    for (const char* contract : {R"(,"contract_type":"event","event_recording_max_length":20)", ""}) {
        server_.answer(200, streamAnswer(server_.url("/s"), contract));
        ASSERT_EQ(notify("{}"), 0);
    }
    const auto given = contracts();
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0].contract_type, VSAAS_EVENT);
    EXPECT_EQ(given[0].event_recording_max_sec, 20u);
    EXPECT_EQ(given[1].contract_type, VSAAS_UNKNOWN_TYPE);
    EXPECT_EQ(given[1].event_recording_max_sec, 0u);
    EXPECT_EQ(given[1].video_max_width, 0u);
    ASSERT_EQ(server_.requests().size(), 4u);
    // Two notifications with two requests each make four, so index 3 is the second visit to the
    // stream.
    EXPECT_EQ(server_.requests()[3].target, "/s");
}

TEST_F(CloudRecording, TurnsTheServersRefusalsIntoTheirCodes) {
    enable(config(server_.url("/e?x=1")));
    // The requests member tells how far a notification got: 1 if the endpoint's answer ended it, 2
    // if the stream was asked too. A refusal with a code outside the known ones, or with no code,
    // gives the unknown error, and so does a 200 without a usable URL. The URL of kStreamUrlSize
    // characters is one too long, since the terminator needs a place.
    const struct {
        int status;
        std::string body;
        int32_t result;
        size_t requests;
    } cases[] = {
        {403, R"({"error":{"code":-1003}})", AV_ER_VSAAS_ERROR_1003, 1},
        {401, R"({"error":{"code":-1001}})", AV_ER_VSAAS_ERROR_1001, 1},
        {400, R"({"error":{"code":-3001}})", AV_ER_VSAAS_ERROR_3001, 1},
        {404, R"({"error":{"code":-1007}})", AV_ER_VSAAS_UNKNOWN_ERROR, 1},
        {500, "", AV_ER_VSAAS_UNKNOWN_ERROR, 1},
        {500, R"({"error":{}})", AV_ER_VSAAS_UNKNOWN_ERROR, 1},
        {200, R"({"result":{"contract_type":"event"}})", AV_ER_VSAAS_UNKNOWN_ERROR, 1},
        {200, "stream at /s", AV_ER_VSAAS_UNKNOWN_ERROR, 1},
        {200, streamAnswer(std::string(kStreamUrlSize, 's')), AV_ER_VSAAS_UNKNOWN_ERROR, 1},
        {200, streamAnswer(server_.url("/s")), AV_ER_VSAAS_REQUEST_FAILED, 2},  // the stream: 403 below
    };
    for (const auto& one : cases) {
        const size_t before = server_.requests().size();
        server_.answer(one.status, one.body);
        // The same code -1001 gives its own result when the endpoint sends it, but a refusal by
        // the stream gives the request-failed result whatever its body says.
        if (one.requests == 2) server_.answer(403, R"({"error":{"code":-1001}})");
        EXPECT_EQ(notify(R"({"a":"b"})"), one.result) << one.status << " " << one.body;
        EXPECT_EQ(server_.requests().size() - before, one.requests) << one.body;
    }
    // Just the last case has a URL that fits. The answer with a contract type but no URL is
    // therefore not told to the application, while a stream that refuses afterwards does not take
    // the contract back.
    EXPECT_TRUE(contracts().size() == 1);
}

TEST_F(CloudRecording, RefusesWhatItCannotSendBeforeAnyRequest) {
    // The order matters: nothing is enabled yet here, and the next call enables the feature
    // without an endpoint, which is accepted and fails at the notification instead.
    EXPECT_EQ(notify("{}"), AV_ER_VSAAS_NOT_ENABLED);
    ASSERT_EQ(avEnableVSaaS(nullptr, nullptr, keepConfig, keepContract), 0);
    EXPECT_EQ(avServNotifyCloudRecordStream(nullptr, 0, nullptr), AV_ER_INVALID_ARG);
    EXPECT_EQ(notify("{}"), AV_ER_VSAAS_NO_ENDPOINT);

    // The endpoint and its attributes may fill 1023 characters, and not one more.
    std::string endpoint = server_.url("/e?pad=");
    // Pads the endpoint to exactly 1000 characters, whatever length the server's own address has.
    endpoint += std::string(1000 - endpoint.size(), 'p');
    enable(config(endpoint));
    // The name takes 3 characters and the value 18, which makes 21; with the ampersand and the
    // equals sign it is 23, and 1000 + 23 = 1023. One more letter in the value gives 1024 and is
    // refused.
    const std::string twentyOne = R"({"key":")" + std::string(21 - 3, 'v') + R"("})";
    const std::string twentyTwo = R"({"key":")" + std::string(22 - 3, 'v') + R"("})";
    EXPECT_EQ(notify(twentyTwo), AV_ER_MEM_INSUFF);
    EXPECT_EQ(server_.requests().size(), 0u);
    server_.answer(200, streamAnswer(server_.url("/s")));
    EXPECT_EQ(notify(twentyOne), 0);
    ASSERT_EQ(server_.requests().size(), 2u);
    EXPECT_EQ(server_.requests()[0].target.size(), 1023 - server_.url("").size());

    // 507 characters, which with the three letters of Key and two more come to 512.
    const std::string longValue(512 - 2 - 3, 'h');
    // Enabling accepts these three headers, and the notification is what refuses them. In the last
    // one JSON turns the escape into a real line break, which would end the header line early.
    for (const auto& [header, result] :
         {std::pair<std::string, int32_t>{R"({"Key":")" + longValue + "\"}", AV_ER_MEM_INSUFF},
          {R"("not an object")", AV_ER_INVALID_ARG},
          {R"({"Key":"line\nbreak"})", AV_ER_INVALID_ARG}}) {
        enable(config(server_.url("/e?x=1"), header));
        EXPECT_EQ(notify("{}"), result) << header;
    }
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(CloudRecording, EndsAtItsTimeOutOrWhenTheCallerAborts) {
    enable(config(server_.url("/e?x=1")));
    server_.staySilent();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(notify("{}", 1000), AV_ER_TIMEOUT);
    // A wide margin over the one second asked for, so that a slow machine does not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    server_.staySilent();
    // Declared before the future, whose destructor waits for the task, so the flag outlives the
    // thread that reads it.
    uint32_t abort = 0;
    auto result = std::async(std::launch::async, [&] { return notify("{}", 0, &abort); });
    // Waits until the request has arrived, so that the abort meets a notification that is already
    // waiting for its answer.
    ASSERT_TRUE(test::eventually([&] { return server_.requests().size() == 2; }));
    __atomic_store_n(&abort, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(result.get(), AV_ER_HTTPS_FAILED);

    // Nothing of the time-out is left for the stream.
    ASSERT_EQ(avEnableVSaaS(nullptr, config(server_.url("/e?x=1")).c_str(), keepConfig, spendTheTimeOut), 0);
    // The contract callback runs between the two requests and moves the clock by 10 seconds, more
    // than the 3 seconds given below. The stream is then not asked, and one new request is
    // counted.
    server_.answer(200, streamAnswer(server_.url("/s")));
    const size_t before = server_.requests().size();
    EXPECT_EQ(notify("{}", 3000), AV_ER_TIMEOUT);
    test::passTime(-10s);
    EXPECT_EQ(server_.requests().size() - before, 1u);
    // The two silent requests brought no contract, so the single entry comes from the last
    // notification.
    EXPECT_EQ(contracts().size(), 1u);
}

TEST_F(CloudRecording, TakesANewEndpointAndKeepsTheHeaderWhenTheSetHasNone) {
    enable(config(server_.url("/old?x=1"), R"({"Auth":"a1"})"));
    const std::string moved = config(server_.url("/new?x=2"));
    EXPECT_EQ(OrvilaSetCloudRecordingEndpointCallback(moved.c_str()), 0);
    {
        // The block releases the lock before the library is called again, because keepConfig takes
        // the same mutex and would wait for it forever.
        const std::lock_guard lock(told().mutex);
        // One entry: enabling with a text does not call the config callback, but a later change
        // does, and with the text as it was sent, without the kept header.
        ASSERT_EQ(told().configs.size(), 1u);
        EXPECT_EQ(told().configs[0], moved);
    }

    QOVAJsonObject* response = nullptr;
    ASSERT_EQ(OrvilaGetCloudRecordingEndpointCallback(nullptr, &response), 0);
    const pelx::OwnedJson endpoint(response);
    const char* url = nullptr;
    const char* auth = nullptr;
    QOVAJsonObject* header = nullptr;
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj_String(endpoint.get(), "url", &url), 0);
    EXPECT_EQ(std::string(url), server_.url("/new?x=2"));
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj(endpoint.get(), "header", &header), 0);
    ASSERT_EQ(QOVA_Json_Obj_Get_Sub_Obj_String(header, "Auth", &auth), 0);
    EXPECT_STREQ(auth, "a1");

    // A text that does not fit is refused, and changes nothing.
    VSaaSInterface* vsaas = getVSaaSInterface();
    // The parser takes this text without complaint; SetConfig is the one to find the URL of 1110
    // characters too long.
    const std::string tooLong = config("https://h/" + std::string(1100, 'u'));
    JsonVsaasInfo* content = nullptr;
    JsonMsgType type = APP_UNKNOW_TYPE;
    ASSERT_EQ(JsonRequestParser(tooLong.c_str(), &content, &type), 0);
    EXPECT_EQ(vsaas->SetConfig(vsaas, tooLong.c_str(), reinterpret_cast<uint8_t*>(content)), -1);
    JsonContentRelease(type, content);

    JsonVsaasInfo stored{};
    ASSERT_EQ(vsaas->GetConfig(vsaas, reinterpret_cast<uint8_t*>(&stored)), 0);
    EXPECT_EQ(std::string(stored.url), server_.url("/new?x=2"));
    // The stored header is the JSON service's own rendering, with blanks that the configured text
    // did not have.
    EXPECT_STREQ(stored.header_json, R"({ "Auth": "a1" })");
    EXPECT_EQ(told().configs.size(), 1u);

    server_.answer(200, streamAnswer(server_.url("/s")));
    ASSERT_EQ(notify("{}"), 0);
    EXPECT_EQ(server_.requests()[0].target, "/new?x=2");
    EXPECT_EQ(server_.requests()[0].header("Auth"), "a1");
}

TEST_F(CloudRecording, ReadsEachEndpointWholeWhileAnotherThreadSetsIt) {
    // The two differ in length and in their header, so a mixture of both would show up as a target
    // that equals neither.
    const std::string endpoints[] = {config(server_.url("/first?x=" + std::string(300, '1'))),
                                     config(server_.url("/second?y=2"), R"({"H":"h"})")};
    enable(endpoints[0]);
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (size_t turn = 0; !done; ++turn)
            OrvilaSetCloudRecordingEndpointCallback(endpoints[turn % 2].c_str());
    });
    // No answer is queued and the default one names no stream, so each notification ends after its
    // first request. EXPECT keeps the test going on a failure; returning here would destroy a
    // running thread and end the process.
    for (int event = 0; event < 20; ++event) EXPECT_EQ(notify("{}"), AV_ER_VSAAS_UNKNOWN_ERROR);
    // Must come before the join, since the setter loops until it sees the flag.
    done = true;
    setter.join();
    for (const auto& request : server_.requests()) {
        EXPECT_TRUE(request.target == "/first?x=" + std::string(300, '1') || request.target == "/second?y=2")
            << request.target;
    }
}

TEST_F(CloudRecording, IsEnabledOnlyBeforeTheModuleStartsAndEndsWithIt) {
    EXPECT_EQ(avEnableVSaaS(nullptr, nullptr, nullptr, keepContract), AV_ER_INVALID_ARG);
    enable(config(server_.url("/kept?x=1")));
    // A request of another kind, a URL that is too long and a broken text. None of them replaces
    // the endpoint that was set before.
    for (const std::string& bad : {std::string(R"({"func":"getCloudRecordingEndpoint"})"),
                                   config("https://h/" + std::string(1100, 'u')), std::string("{")}) {
        EXPECT_EQ(avEnableVSaaS(nullptr, bad.c_str(), keepConfig, keepContract), AV_ER_INVALID_ARG) << bad;
    }
    server_.answer(200, streamAnswer(server_.url("/s")));
    ASSERT_EQ(notify("{}"), 0);
    EXPECT_EQ(server_.requests()[0].target, "/kept?x=1");

    const test::StartedCore core;
    ASSERT_EQ(avInitialize(1), 1);
    EXPECT_EQ(avEnableVSaaS(nullptr, config(server_.url("/later?x=1")).c_str(), keepConfig, keepContract),
              AV_ER_ALREADY_INITIALIZED);
    server_.answer(200, streamAnswer(server_.url("/s")));
    ASSERT_EQ(notify("{}"), 0);
    // Index 2 is the first request of the second notification, which still goes to the endpoint
    // from before the module started.
    EXPECT_EQ(server_.requests()[2].target, "/kept?x=1");

    ASSERT_EQ(avDeInitialize(), 0);
    EXPECT_EQ(getVSaaSInterface(), nullptr);
    EXPECT_EQ(notify("{}"), AV_ER_VSAAS_NOT_ENABLED);
}

TEST_F(CloudRecording, TheModulesEndWaitsForANotificationInProgress) {
    enable(config(server_.url("/e?x=1")));
    const test::StartedCore core;
    ASSERT_EQ(avInitialize(1), 1);
    server_.staySilent();
    uint32_t abort = 0;
    auto notified = std::async(std::launch::async, [&] { return notify("{}", 0, &abort); });
    ASSERT_TRUE(test::eventually([&] { return server_.requests().size() == 1; }));

    auto ended = std::async(std::launch::async, [] { return avDeInitialize(); });
    // Nothing has ended the notification yet, so still being blocked after 300 ms shows that the
    // module's end waits for it and does not cut it short.
    EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout);
    __atomic_store_n(&abort, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(notified.get(), AV_ER_HTTPS_FAILED);
    EXPECT_EQ(ended.get(), 0);
    EXPECT_EQ(getVSaaSInterface(), nullptr);
}

}  // namespace
