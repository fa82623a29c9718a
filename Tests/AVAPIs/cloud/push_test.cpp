/*
 * Tests push notifications from registration to delivery, with a test HTTPS server in the place of
 * the push services. Each registration that changes the list makes the library hand the
 * application an encrypted settings text, which a later enable takes back to restore the list. An
 * event then goes to the registered services, the latest first, and the tests read the order and
 * form of the requests from the server. Two helpers encrypt and decrypt the settings independently
 * of the library, so its format is checked from outside. The fixture starts the core, then the
 * module, then push, and each step needs the one before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AVAPIs/av_fixture.h"
#include "AVAPIs/cloud/cloud_fixture.h"
#include "Support/https_server.h"
#include "Support/log_capture.h"
#include "Support/waiting.h"
#include "cloud/cloud.h"
#include "pelx/crypto.h"

namespace {

using test::HttpsServer;
using test::json;
using testing::HasSubstr;

constexpr const char* kKey = "device push key";

// Guards the list below, which the library's callback fills, possibly from another thread than the
// one that reads it.
std::mutex gSettingsMutex;
std::vector<std::string>& settingsTexts() {
    static auto* const texts = new std::vector<std::string>;
    return *texts;
}

int32_t keepSettings(const char* settings) {
    const std::lock_guard lock(gSettingsMutex);
    settingsTexts().emplace_back(settings);
    // A value other than 0, so that the registrations in the tests, which expect 0, would fail if
    // the library passed it on.
    return 7;  // ignored
}

std::vector<std::string> settingsGiven() {
    // Returns a copy, so the caller can go through it without holding the lock.
    const std::lock_guard lock(gSettingsMutex);
    return settingsTexts();
}

std::string registration(const std::string& service, const std::string& url, const std::string& more = "") {
    // Further members must bring their own leading comma: more set to ,"token":"t2" lands between
    // the URL and the closing brace.
    return R"({"service":")" + service + R"(","url":")" + url + "\"" + more + "}";
}

int32_t append(const std::string& text) {
    // The interface is null while push is not enabled, so this may be called just between a
    // successful enable and the module's end.
    PushInterface* push = getPushInterface();
    return push->AppendNotification(push, json(text).get());
}

int32_t pushEvent(const std::string& parameters, uint32_t timeoutMs = 0) {
    return avServPushNotification(json(parameters).get(), timeoutMs);
}

std::vector<std::string> targets(const HttpsServer& server) {
    // Keeps the order in which the requests arrived, which is what the tests on sending order
    // compare.
    std::vector<std::string> seen;
    for (const auto& request : server.requests()) seen.push_back(request.target);
    return seen;
}

/// The settings' plaintext, as the openssl command decrypts it with the key's digest and its second half.
std::string decryptWithOpenssl(const std::string& settings, const std::string& key) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // The 32 bytes of the digest serve twice: all of them as the AES-256 key, and bytes 16 to 31
    // as the initial vector.
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    auto hex = [&](size_t from, size_t count) {
        std::string text;
        // Two hex digits and the terminator.
        char pair[3];
        for (size_t i = from; i < from + count; ++i) {
            std::snprintf(pair, sizeof pair, "%02x", digest[i]);
            text += pair;
        }
        return text;
    };
    {
        // The file is closed before the command starts, otherwise buffered text might not have
        // reached it yet.
        std::FILE* file = std::fopen("settings.b64", "w");
        std::fputs(settings.c_str(), file);
        std::fclose(file);
    }
    // The command gets 64 hex digits for the key and 32 for the vector. Its error output is
    // dropped, so a failed decryption shows up as a plaintext that is missing or wrong.
    const std::string command = "openssl enc -d -aes-256-cbc -base64 -A -in settings.b64 -K " + hex(0, 32) +
                                " -iv " + hex(16, 16) + " 2>/dev/null";
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string plain;
    char buffer[4096];
    // Appends by count and not as a C string, because the bytes in front of the JSON may include a
    // zero.
    for (size_t count = 0; (count = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        plain.append(buffer, count);
    return plain;
}

/// A settings text of any plaintext under the key, made here as the library should make it.
std::string encryptWithKey(const std::string& plain, const std::string& key) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // The padding of CBC adds 1 to 16 bytes, so 16 more is always enough: 8 bytes of plaintext
    // become 16, and 16 become 32.
    std::vector<unsigned char> cipher(plain.size() + 16);
    int length = 0;
    int last = 0;
    const std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                             EVP_CIPHER_CTX_free);
    // Must use the same key and vector as decryptWithOpenssl, or the two helpers would describe
    // different formats.
    EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, digest, digest + 16);
    EVP_EncryptUpdate(context.get(), cipher.data(), &length,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    // Writes the padded last block behind what the update produced, so the full length is the sum
    // of both counts.
    EVP_EncryptFinal_ex(context.get(), cipher.data() + length, &last);
    char* text = nullptr;
    QOVA3rdBase64Encode(cipher.data(), static_cast<uint32_t>(length + last), &text);
    // Copied first, because the encoder's buffer is released on the next line.
    const std::string settings(text);
    qova_platform_free(text);
    return settings;
}

class Push : public testing::Test {
protected:
    void SetUp() override {
        {
            const std::lock_guard lock(gSettingsMutex);
            settingsTexts().clear();  // what an earlier test of the process was told
        }
        // Enabled without settings, so every test of this fixture starts with an empty list.
        ASSERT_EQ(avServEnablePushNotification(kKey, nullptr, keepSettings), 0);
    }

    HttpsServer server_;
    // Declared before the module, so it is started first and destroyed after the module.
    test::StartedCore core_;
    // Optional so that a test can end the module with reset and start a new one with emplace, as a
    // restart of the application would.
    std::optional<test::AvModule> module_{std::in_place};
};

TEST_F(Push, SendsToEveryServiceTheLatestFirstAndTellsAFailureOnceAllWereTried) {
    for (const char* name : {"first", "second", "third"})
        ASSERT_EQ(append(registration(name, server_.url(std::string("/") + name + "?id=1"))), 0);

    // Values are escaped but for letters, digits and - . _ ~; keys go as they are.
    ASSERT_EQ(pushEvent(R"({"text":"a b&c=d/é-._~","k&k":7})"), 0);
    // The blank becomes %20, the ampersand %26, the equals sign %3D, the slash %2F and the
    // accented letter its two UTF-8 bytes %C3%A9. The ampersand inside the key k&k stays as it is.
    const std::string query = "?id=1&text=a%20b%26c%3Dd%2F%C3%A9-._~&k&k=7";
    EXPECT_THAT(targets(server_),
                testing::ElementsAre("/third" + query, "/second" + query, "/first" + query));
    for (const auto& request : server_.requests()) EXPECT_EQ(request.method, "GET");

    // A service that fails, a stale registration say, keeps the event from none of the others.
    server_.answer(200);
    // The latest service is asked first, so the 200 goes to "third" and this 500 to "second";
    // "first" gets the server's default answer.
    server_.answer(500, "busy");
    EXPECT_EQ(pushEvent(R"({"n":1})"), AV_ER_HTTPS_FAILED);
    const auto seen = targets(server_);
    // The server's list goes on growing: three requests of the first event and three of this one.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[3], "/third?id=1&n=1");
    EXPECT_EQ(seen[4], "/second?id=1&n=1");
    EXPECT_EQ(seen[5], "/first?id=1&n=1");
}

TEST_F(Push, KeepsTheLatestServicesUpToItsBound) {
    constexpr int kRegistered = 40;
    constexpr int kKept = 32;
    for (int n = 0; n < kRegistered; ++n) {
        const std::string name = "s" + std::to_string(n);
        ASSERT_EQ(append(registration(name, server_.url("/" + name + "?v=1"))), 0);
    }
    ASSERT_EQ(pushEvent("{}"), 0);
    std::vector<std::string> latest;
    // Runs from 39 down to 40 - 32 = 8, so the eight oldest, s0 to s7, have been dropped.
    for (int n = kRegistered - 1; n >= kRegistered - kKept; --n)
        latest.push_back("/s" + std::to_string(n) + "?v=1");
    EXPECT_EQ(targets(server_), latest);
}

TEST_F(Push, ReplacesAServiceAtTheEndAndTellsEachChangeOnce) {
    // An empty list is an error of its own and not a success with nothing to do.
    EXPECT_EQ(pushEvent("{}"), AV_ER_PUSH_LIST_EMPTY);
    // Refused before the list changes, even an empty one.
    for (const char* refused : {R"({"url":"https://h/x"})", R"({"service":"s"})",
                                R"({"service":"s","url":5})", R"({"service":["s"],"url":"https://h/x"})"}) {
        // Both service and url must be present and be strings.
        EXPECT_EQ(append(refused), AV_ER_INVALID_ARG) << refused;
    }
    EXPECT_TRUE(settingsGiven().empty());

    const std::string a = registration("a", server_.url("/a?v=1"));
    ASSERT_EQ(append(a), 0);
    ASSERT_EQ(append(registration("b", server_.url("/b?v=1"))), 0);
    ASSERT_EQ(settingsGiven().size(), 2u);
    ASSERT_EQ(append(a), 0);  // equal: nothing changes
    EXPECT_EQ(settingsGiven().size(), 2u);

    // The same service name with another URL replaces the old entry and moves it to the end of the
    // list, so it is now asked before "b".
    ASSERT_EQ(append(registration("a", server_.url("/a?v=2"))), 0);
    const auto texts = settingsGiven();
    // Three texts for three changes; neither the refused registrations nor the repeated one called
    // the callback.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[2], texts[1]);
    ASSERT_EQ(pushEvent("{}"), 0);
    EXPECT_THAT(targets(server_), testing::ElementsAre("/a?v=2", "/b?v=1"));
}

TEST_F(Push, SettingsSurviveARestartAndOpenWithTheOpensslCommand) {
    ASSERT_EQ(append(registration("one", server_.url("/one?u=1"))), 0);
    ASSERT_EQ(append(registration("two", server_.url("/two?u=2"), R"(,"token":"t2")")), 0);
    // The last text holds the whole list and not just the latest change, so it alone is enough for
    // a restart.
    const std::string settings = settingsGiven().back();

    const std::string plain = decryptWithOpenssl(settings, kKey);
    ASSERT_GT(plain.size(), 4u);
    // Written by the same JSON service as the library's text, so blanks and member order agree.
    // The string is copied before the temporary object goes away.
    const std::string expected = QOVA_Json_Obj_To_String(
        json(R"({"NotificationList":[)" + registration("one", server_.url("/one?u=1")) + "," +
             registration("two", server_.url("/two?u=2"), R"(,"token":"t2")") + "]}")
            .get());
    // The JSON starts after four bytes that are not compared here.
    EXPECT_EQ(plain.substr(4), expected);

    module_.reset();
    module_.emplace();
    // The list and the enabled state end with the module; without the settings nothing would be
    // left of the registrations.
    EXPECT_EQ(pushEvent("{}"), AV_ER_PUSH_NOT_ENABLED);
    // What a wrong key yields depends on the bytes. Mostly the padding does not fit, but by chance
    // it can, and then the garbage fails as JSON or has the wrong type.
    EXPECT_THAT(avServEnablePushNotification("another key", settings.c_str(), keepSettings),
                testing::AnyOf(AV_ER_MEM_INSUFF, QOVA_JSON_ER_INVALID_ARG, QOVA_JSON_ER_WRONG_TYPE));
    ASSERT_EQ(avServEnablePushNotification(kKey, settings.c_str(), keepSettings), 0);
    ASSERT_EQ(pushEvent("{}"), 0);
    // The order survives too: "two" was registered last and is still asked first.
    EXPECT_THAT(targets(server_), testing::ElementsAre("/two?u=2", "/one?u=1"));
}

TEST_F(Push, RefusesAnEnableWithoutWhatItNeeds) {
    EXPECT_EQ(avServEnablePushNotification(kKey, nullptr, keepSettings), AV_ER_PUSH_ALREADY_ENABLED);
    module_.reset();
    EXPECT_EQ(avServEnablePushNotification(kKey, nullptr, keepSettings), AV_ER_NOT_INITIALIZED);
    EXPECT_EQ(pushEvent("{}"), AV_ER_NOT_INITIALIZED);
    module_.emplace();
    EXPECT_EQ(pushEvent("{}"), AV_ER_PUSH_NOT_ENABLED);
    // A null event is refused as an argument even though push is not enabled, so the arguments are
    // checked first.
    EXPECT_EQ(avServPushNotification(nullptr, 0), AV_ER_INVALID_ARG);

    EXPECT_EQ(avServEnablePushNotification(nullptr, nullptr, keepSettings), AV_ER_INVALID_ARG);
    EXPECT_EQ(avServEnablePushNotification("", nullptr, keepSettings), AV_ER_INVALID_ARG);
    EXPECT_EQ(avServEnablePushNotification(kKey, nullptr, nullptr), AV_ER_INVALID_ARG);
    EXPECT_EQ(avServEnablePushNotification(kKey, "", keepSettings), AV_ER_INVALID_ARG);
    // 256 characters is the longest key that is accepted, as the enable at the end of the test
    // shows; one more gives the error below.
    const std::string longest(256, 'k');
    EXPECT_EQ(avServEnablePushNotification((longest + "k").c_str(), nullptr, keepSettings),
              AV_ER_LOGIN_FIELD_TOO_LONG);

    const struct {
        std::string settings;
        int32_t result;
    } cases[] = {
        {"\x01", AV_ER_INVALID_ARG},
        {"abc", AV_ER_INVALID_ARG},                       // no multiple of 4
        {"AAAA", AV_ER_MEM_INSUFF},                       // three bytes, no whole block
        {"a!b?", AV_ER_MEM_INSUFF},                       // no Base64
        {encryptWithKey("abc", kKey), AV_ER_MEM_INSUFF},  // shorter than its salt
        {encryptWithKey("salt[1,2", kKey), QOVA_JSON_ER_INVALID_ARG},
    };
    // Each of these must leave push disabled, or the next enable would answer that it is already
    // enabled.
    for (const auto& one : cases) {
        EXPECT_EQ(avServEnablePushNotification(kKey, one.settings.c_str(), keepSettings), one.result)
            << one.settings;
    }
    EXPECT_EQ(getPushInterface(), nullptr);
    // Four bytes and an empty array are enough for valid settings.
    ASSERT_EQ(avServEnablePushNotification(longest.c_str(), encryptWithKey("salt[]", longest).c_str(),
                                           keepSettings),
              0);
    EXPECT_NE(getPushInterface(), nullptr);
}

TEST_F(Push, SendsThePictureOnlyToAServiceThatPostsPictures) {
    // The length is given because the zero byte would end a plain C string: 2 + 12 + 1 + 10 + 2 =
    // 27.
    const std::string picture("\xff\xd8 jpeg bytes \x00 and more \xff\xd9", 27);
    ASSERT_EQ(
        append(registration("get", server_.url("/get?x=1"), R"(,"method":"GET","supportImageUpload":true)")),
        0);
    ASSERT_EQ(append(registration("post", server_.url("/post?x=1"),
                                  R"(,"method":"HTTP_POST","supportImageUpload":true)")),
              0);
    ASSERT_EQ(append(registration("plain", server_.url("/plain?x=1"), R"(,"method":"POST")")), 0);

    AvPushFileObject byBuffer{AV_PUSH_FILE_BY_BUFFER, static_cast<long>(picture.size()), picture.data()};
    {
        std::FILE* file = std::fopen("event-picture.jpg", "wb");
        std::fwrite(picture.data(), 1, picture.size(), file);
        std::fclose(file);
    }
    AvPushFileObject byPath{AV_PUSH_FILE_BY_PATH, static_cast<long>(picture.size()), "event-picture.jpg"};
    // The service registered last, "plain", comes first. It posts but does not take pictures, and
    // "get" takes pictures but does not post, so both receive a plain GET. HTTP_POST is understood
    // as a posting method.
    for (AvPushFileObject* file : {&byBuffer, &byPath}) {
        const size_t before = server_.requests().size();
        ASSERT_EQ(avServPushThumbnail(json(R"({"e":1})").get(), file, 0), 0);
        const auto requests = server_.requests();
        ASSERT_EQ(requests.size(), before + 3);
        EXPECT_EQ(requests[before].method, "GET");
        EXPECT_EQ(requests[before].target, "/plain?x=1&e=1");
        const test::HttpRequest& post = requests[before + 1];
        EXPECT_EQ(post.method, "POST");
        EXPECT_EQ(post.target, "/post?x=1&e=1");
        EXPECT_THAT(post.header("Content-Type"), HasSubstr("multipart/form-data"));
        EXPECT_THAT(post.body, HasSubstr("name=\"upload\"; filename=\"event.jpg\""));
        EXPECT_THAT(post.body, HasSubstr("Content-Type: image/jpeg"));
        // Searches for all 27 bytes, so a picture cut at its zero byte would fail.
        EXPECT_THAT(post.body, HasSubstr(picture));
        EXPECT_EQ(requests[before + 2].method, "GET");
        EXPECT_TRUE(requests[before + 2].body.empty());
    }

    const test::LogCapture log;
    AvPushFileObject empty{AV_PUSH_FILE_BY_BUFFER, 0, picture.data()};
    ASSERT_EQ(avServPushThumbnail(json("{}").get(), &empty, 0), 0);
    EXPECT_TRUE(log.contains("push event without file"));
    // The two rounds before used indexes 0 to 5, so 7 is the second request of this one, the
    // service that otherwise posts. Without picture bytes it gets the event by GET.
    EXPECT_EQ(server_.requests()[7].method, "GET");

    AvPushFileObject missing{AV_PUSH_FILE_BY_PATH, 10, "no-such-file.jpg"};
    // A file that cannot be read is no empty picture: the call reports a failure.
    EXPECT_EQ(avServPushThumbnail(json("{}").get(), &missing, 0), AV_ER_HTTPS_FAILED);
}

TEST_F(Push, EndsAtItsTimeOutAndWhenTheModuleEndsAndTakesRegistrationsMeanwhile) {
    ASSERT_EQ(append(registration("slow", server_.url("/slow?x=1"))), 0);
    server_.staySilent();
    // The server accepts the request and stays silent, so just the time-out of one second can end
    // this push.
    EXPECT_EQ(pushEvent("{}", 1000), AV_ER_TIMEOUT);

    server_.staySilent();
    auto pushed = std::async(std::launch::async, [] { return pushEvent("{}"); });
    // The second request shows that the push is under way, so what follows really happens while it
    // waits.
    ASSERT_TRUE(test::eventually([&] { return server_.requests().size() == 2; }));
    // The push holds no lock while it waits, so a client's registration still comes in.
    auto appended =
        std::async(std::launch::async, [&] { return append(registration("new", server_.url("/n"))); });
    ASSERT_EQ(appended.wait_for(test::kPatience), std::future_status::ready);
    EXPECT_EQ(appended.get(), 0);
    // Ends the push that is still waiting, although that one was given no time-out of its own; the
    // push then returns its own code for a forced stop.
    ASSERT_EQ(avDeInitialize(), 0);
    EXPECT_EQ(pushed.get(), AV_ER_SERVER_FORCE_STOPPED);
    EXPECT_EQ(getPushInterface(), nullptr);
}

}  // namespace
