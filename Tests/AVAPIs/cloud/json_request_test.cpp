/*
 * Checks the JSON parsers for cloud recording on their own, without a server or a started module.
 * One group covers the application's requests, which are classified by their func and may yield an
 * allocated content; the other covers the cloud's answer, from which a stream URL and a contract
 * are copied into the caller's buffers. Failures are checked as closely as successes, because a
 * type or some fields can be set although the result is -1.
 */
#include <gtest/gtest.h>

#include <string>

#include "cloud/cloud.h"

namespace {

// Holds one parse and releases its content at the end of the scope, also when an ASSERT leaves the
// test early.
struct Parsed {
    int32_t result = 0;
    JsonMsgType type = APP_UNKNOW_TYPE;
    JsonVsaasInfo* content = nullptr;

    // The text is often a temporary that is gone once the constructor returns, so the tests also
    // depend on the content not pointing into it.
    explicit Parsed(const std::string& text) {
        type = static_cast<JsonMsgType>(77);  // the parser must set it on every path
        result = JsonRequestParser(text.c_str(), &content, &type);
    }
    // Runs after failed parses too, with a null content and whatever type the parser set.
    ~Parsed() { JsonContentRelease(type, content); }
};

TEST(JsonRequest, ClassifiesARequestByTheWholeNameOfItsFunc) {
    // A name that is one letter too long or too short counts as a general control request, and so
    // does a func that is a number. A null func is treated like an absent one. A set request
    // without a URL fails but still reports its type, so the type alone does not prove that there
    // is a content.
    const struct {
        const char* text;
        int32_t result;
        JsonMsgType type;
        bool content;
    } cases[] = {
        {R"({"func":"getCloudRecordingEndpoint"})", 0, APP_GET_CLOUD_RECORDING_ENDPOINT, true},
        {R"({"func":"getCloudRecordingEndpointX"})", 0, APP_JSON_CTRL_REQUEST, false},
        {R"({"func":"setCloudRecordingEndpoin","args":{"url":"u"}})", 0, APP_JSON_CTRL_REQUEST, false},
        {R"({"func":42})", 0, APP_JSON_CTRL_REQUEST, false},
        {R"({"func":"setCloudRecordingEndpoint"})", -1, APP_SET_CLOUD_RECORDING_ENDPOINT, false},
        {R"({"func":"setCloudRecordingEndpoint","args":{"header":{}}})", -1, APP_SET_CLOUD_RECORDING_ENDPOINT,
         false},
        {R"({"args":{}})", -1, APP_UNKNOW_TYPE, false},
        {R"({"func":null})", -1, APP_UNKNOW_TYPE, false},
        {R"(["func"])", -1, APP_UNKNOW_TYPE, false},
        {"{not json", -1, APP_UNKNOW_TYPE, false},
    };
    for (const auto& one : cases) {
        const Parsed parsed(one.text);
        EXPECT_EQ(parsed.result, one.result) << one.text;
        EXPECT_EQ(parsed.type, one.type) << one.text;
        ASSERT_EQ(parsed.content != nullptr, one.content) << one.text;
        if (parsed.content != nullptr) {
            // A get request carries no arguments, so its content has just the type filled in.
            EXPECT_EQ(parsed.content->type, APP_GET_CLOUD_RECORDING_ENDPOINT);
            EXPECT_EQ(parsed.content->url, nullptr);
            EXPECT_EQ(parsed.content->header_json, nullptr);
        }
    }
    // Starts with a different value, so that the reset to unknown is visible even when the text is
    // null.
    JsonMsgType type = APP_JSON_CTRL_REQUEST;
    EXPECT_EQ(JsonRequestParser(nullptr, nullptr, &type), -1);
    EXPECT_EQ(type, APP_UNKNOW_TYPE);
}

TEST(JsonRequest, TakesTheEndpointAndItsHeaderAsText) {
    const Parsed plain(R"({"func":"setCloudRecordingEndpoint","args":{"url":"https://cloud/a?b=1"}})");
    ASSERT_EQ(plain.result, 0);
    ASSERT_EQ(plain.type, APP_SET_CLOUD_RECORDING_ENDPOINT);
    EXPECT_STREQ(plain.content->url, "https://cloud/a?b=1");
    // 8 characters for the scheme and its slashes, 5 for the host and 6 for the path and query
    // make 19; the terminator is not counted.
    EXPECT_EQ(plain.content->url_length, 19);
    EXPECT_EQ(plain.content->header_json, nullptr);

    // An object comes as the JSON text that the JSON service writes for it, and parses again.
    const Parsed headed(R"({"func":"setCloudRecordingEndpoint","args":{"url":"u","header":{"X-Key":"v"}}})");
    ASSERT_EQ(headed.result, 0);
    EXPECT_STREQ(headed.content->header_json, R"({ "X-Key": "v" })");
    // Counts the rewritten text with its added blanks, 16 characters, and not the 13 that stood in
    // the request.
    EXPECT_EQ(headed.content->header_json_length, 16);

    // The width of the length field is no limit on the text.
    const std::string longUrl(70'000, 'u');
    const Parsed huge(R"({"func":"setCloudRecordingEndpoint","args":{"url":")" + longUrl + R"("}})");
    ASSERT_EQ(huge.result, 0);
    EXPECT_EQ(std::string(huge.content->url), longUrl);
    EXPECT_EQ(huge.content->url_length, UINT16_MAX);
}

TEST(JsonRequest, ChecksTheFormOfAClientsRequest) {
    EXPECT_EQ(JsonCheckFormat(R"({"func":"anything"})"), 0);
    // This check asks for an object with a func member and does not look at the value;
    // JsonRequestParser refuses the same text.
    EXPECT_EQ(JsonCheckFormat(R"({"func":null})"), 0);
    EXPECT_EQ(JsonCheckFormat(R"({"fun":"x"})"), -1);
    EXPECT_EQ(JsonCheckFormat(R"([{"func":"x"}])"), -1);
    EXPECT_EQ(JsonCheckFormat("func"), -1);
    EXPECT_EQ(JsonCheckFormat(nullptr), -1);
}

constexpr const char* kWholeAnswer = R"({"result":{"url":"https://stream/1","contract_type":"event",
    "event_recording_max_length":30,"recording_max_kbps":2048,"video_max_fps":25,"video_max_height":1080,
    "video_max_width":1920,"vsaas_type":"cloud"}})";

TEST(JsonRequest, ReadsTheStreamUrlAndTheWholeContract) {
    char url[kStreamUrlSize] = "";
    JsonVsaasContract contract{};
    ASSERT_EQ(JsonVsaasPullStreamParser(kWholeAnswer, url, &contract), 0);
    EXPECT_STREQ(url, "https://stream/1");
    EXPECT_STREQ(contract.contract_type, "event");
    EXPECT_EQ(contract.event_recording_max_length, 30u);
    EXPECT_EQ(contract.recording_max_kbps, 2048u);
    EXPECT_EQ(contract.video_max_fps, 25u);
    EXPECT_EQ(contract.video_max_high, 1080u);
    EXPECT_EQ(contract.video_max_width, 1920u);
    EXPECT_STREQ(contract.vsaas_type, "cloud");

    JsonVsaasContract again{};
    // Reads the same members without a URL buffer, for a caller that needs just the contract.
    EXPECT_EQ(JsonVsaasContractInfoParser(kWholeAnswer, &again), 0);
    EXPECT_EQ(again.video_max_width, 1920u);
}

TEST(JsonRequest, KeepsWhatWasReadBeforeTheFirstMissingMember) {
    char url[kStreamUrlSize] = "";
    JsonVsaasContract contract{};
    const char* noType = R"({"result":{"url":"s","contract_type":"fulltime","event_recording_max_length":1,
        "recording_max_kbps":2,"video_max_fps":"many","video_max_height":4,"video_max_width":5}})";
    // The last member, vsaas_type, is missing, so the result is -1 although the URL and the rest
    // were stored. A member of the wrong type leaves its field at zero and does not stop the
    // reading.
    EXPECT_EQ(JsonVsaasPullStreamParser(noType, url, &contract), -1);
    EXPECT_STREQ(url, "s");
    EXPECT_STREQ(contract.contract_type, "fulltime");
    EXPECT_EQ(contract.recording_max_kbps, 2u);
    EXPECT_EQ(contract.video_max_fps, 0u);  // present, but not a number
    EXPECT_EQ(contract.video_max_width, 5u);
    EXPECT_STREQ(contract.vsaas_type, "");

    // Here event_recording_max_length is missing, so reading stops there and the frame rate of 9
    // further on is never stored.
    JsonVsaasContract gap{};
    EXPECT_EQ(JsonVsaasContractInfoParser(R"({"result":{"contract_type":"event","video_max_fps":9}})", &gap),
              -1);
    EXPECT_STREQ(gap.contract_type, "event");
    EXPECT_EQ(gap.video_max_fps, 0u);

    // A text longer than its field is cut to it.
    EXPECT_EQ(JsonVsaasContractInfoParser(R"({"result":{"contract_type":"fulltimeplus"}})", &gap), -1);
    // Nine characters are left of twelve, and the new text has replaced the "event" of the parse
    // before.
    EXPECT_STREQ(gap.contract_type, "fulltimep");
}

TEST(JsonRequest, LeavesTheStreamUrlAloneWithoutOneThatFits) {
    JsonVsaasContract contract{};
    // One character less than the buffer, which leaves room for the terminator.
    const std::string longest(kStreamUrlSize - 1, 'a');
    const std::string tooLong(kStreamUrlSize, 'a');
    for (const std::string& text :
         {std::string(R"({"result":{"contract_type":"event"}})"), std::string(R"({"error":{"code":-1}})"),
          std::string(R"({"result":{"url":")") + tooLong + R"("}})", std::string("[1]")}) {
        // Set afresh in each pass, so that a write by one text cannot hide behind another. A URL
        // that is too long is left out and not cut as the contract type is, since a shortened URL
        // would lead elsewhere.
        char url[kStreamUrlSize] = "untouched";
        EXPECT_EQ(JsonVsaasPullStreamParser(text.c_str(), url, &contract), -1);
        EXPECT_STREQ(url, "untouched");
    }
    char url[kStreamUrlSize] = "";
    // The URL fits and is stored, yet the result is -1 because the contract's members are missing.
    // A caller cannot take -1 to mean that there is no URL.
    EXPECT_EQ(
        JsonVsaasPullStreamParser((R"({"result":{"url":")" + longest + R"("}})").c_str(), url, &contract),
        -1);
    EXPECT_EQ(std::string(url), longest);
    EXPECT_EQ(JsonResponseParser(kWholeAnswer, nullptr), -1);
}

}  // namespace
