/*
 * Runs the HTTPS wrapper against a local server that records what it receives. A test sets the
 * server's answer, builds a request with make, performs it, and then compares the status, the kept
 * response or the recorded request. Perform returns the HTTP status when the exchange completes
 * and a negative code when it does not. Some tests write files to the working directory, and one
 * reads the log there.
 */
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "Support/https_server.h"
#include "Support/waiting.h"
#include "allocation.h"
#include "curlHttps.h"

namespace {

using namespace std::chrono_literals;
using pelx::HttpsRequest;
using test::HttpsServer;
using testing::HasSubstr;
using testing::Not;

// The returned handle owns the request, so a temporary passed to perform lives until the whole
// statement ends.
HttpsRequest make(const std::string& url, HttpMethod method = HTTP_METHOD_GET, const char* body = nullptr,
                  uint32_t timeout = 0) {
    CurlHandle_t* handle = nullptr;
    EXPECT_EQ(qovaCurlHttpsCreateHandle(method, url.c_str(), body, timeout, &handle), 0);
    return HttpsRequest(handle);
}

int32_t perform(const HttpsRequest& request) {
    return qovaCurlHttpsPerform(request.get(), nullptr);
}

/// Many buffers long, and without a period, so that a piece lost or repeated shows.
std::string longText() {
    std::string text;
    // The numbers and commas add up to 1,288,890 characters. The response bound has to be smaller
    // than that for the tests of the bound to mean anything.
    for (int number = 0; number < 200'000; ++number) text += std::to_string(number) + ",";
    return text;
}

// The result points into the string it is given, so that string has to outlive every use of the
// part; a temporary would leave it dangling. For a path, the size is the length of the path and
// not of the file.
FormData_t picture(FormDataType type, const std::string& pathOrData) {
    return {"image/jpeg", "upload",           "event.jpg",
            type,         pathOrData.c_str(), static_cast<int64_t>(pathOrData.size())};
}

class Https : public testing::Test {
protected:
    HttpsServer server_;
};

TEST_F(Https, GivesTheStatusAndTheWholeBodyOfAnyAnswer) {
    // A body of exactly the permitted size must still arrive whole.
    const std::string atTheBound = longText().substr(0, kHttpsMostResponseBytes);
    for (const auto& [status, body] :
         {std::pair<int, std::string>{200, atTheBound}, {404, "no such camera"}}) {
        server_.answer(status, body);
        const HttpsRequest request = make(server_.url("/a?b=c"));
        EXPECT_EQ(qovaCurlHttpsGetResponseString(request.get()), nullptr);
        ASSERT_EQ(perform(request), status);
        EXPECT_TRUE(qovaCurlHttpsGetResponseString(request.get()) == body);
        EXPECT_EQ(server_.requests().back().target, "/a?b=c");

        // The array has 10 bytes, nine characters and the terminator. One byte less must be
        // refused, not cut short.
        char address[sizeof "127.0.0.1"];
        EXPECT_EQ(qovaCurlHttpsGetRecentVisitIp(request.get(), address, sizeof address - 1), -1);
        ASSERT_EQ(qovaCurlHttpsGetRecentVisitIp(request.get(), address, sizeof address), 0);
        EXPECT_STREQ(address, "127.0.0.1");
    }
}

TEST_F(Https, AServerThatSendsMoreThanTheBoundFailsTheTransfer) {
    server_.answer(200, longText());
    const HttpsRequest request = make(server_.url());
    // CURLE_WRITE_ERROR is what curl reports when the receiving callback takes less than it was
    // offered; perform returns curl's code negated.
    EXPECT_EQ(perform(request), -CURLE_WRITE_ERROR);
    const char* kept = qovaCurlHttpsGetResponseString(request.get());
    EXPECT_LE(kept != nullptr ? std::strlen(kept) : 0, size_t{kHttpsMostResponseBytes});
}

TEST_F(Https, OnlyPostPutAndPatchSendTheirBody) {
    const std::string text = longText();
    // GET and DELETE are given a body that must not go out, and a null body for POST or PUT must
    // arrive as an empty one.
    const struct {
        HttpMethod method;
        const char* body;
        const char* name;
        std::string sent;
    } cases[] = {{HTTP_METHOD_GET, "x", "GET", ""},       {HTTP_METHOD_POST, text.c_str(), "POST", text},
                 {HTTP_METHOD_POST, nullptr, "POST", ""}, {HTTP_METHOD_PUT, "put", "PUT", "put"},
                 {HTTP_METHOD_PUT, nullptr, "PUT", ""},   {HTTP_METHOD_PATCH, "patch", "PATCH", "patch"},
                 {HTTP_METHOD_DELETE, "x", "DELETE", ""}};
    for (const auto& one : cases) {
        // The largest timeout has to work too: turned into milliseconds it no longer fits 32 bits.
        ASSERT_EQ(perform(make(server_.url(), one.method, one.body, UINT32_MAX)), 200) << one.name;
        const test::HttpRequest seen = server_.requests().back();
        EXPECT_EQ(seen.method, one.name);
        EXPECT_TRUE(seen.body == one.sent) << one.name;
    }
}

TEST_F(Https, SendsHeaderLinesInOrderAndRefusesLineBreaks) {
    const HttpsRequest request = make(server_.url());
    EXPECT_EQ(qovaCurlHttpsAddHeader(request.get(), "X-B: 1"), 0);
    // A line break of either kind would let one value start a header of its own. The refused lines
    // leave the earlier header in place, as the order check below shows.
    EXPECT_EQ(qovaCurlHttpsAddHeader(request.get(), "X-C: 1\nX-Forged: 1"), -1);
    EXPECT_EQ(qovaCurlHttpsAddHeader(request.get(), "X-C: 1\rX-Forged: 1"), -1);
    EXPECT_EQ(qovaCurlHttpsAddHeader(request.get(), "X-A: 2"), 0);
    ASSERT_EQ(perform(request), 200);

    std::vector<std::string> headers = server_.requests().at(0).headers;
    // Drops the headers that curl adds itself.
    std::erase_if(headers, [](const std::string& line) { return !line.starts_with("X-"); });
    EXPECT_THAT(headers, testing::ElementsAre("X-B: 1", "X-A: 2"));
}

TEST_F(Https, UploadsTheLastPartFromMemoryOrFromAFileInPlaceOfTheBody) {
    // The explicit length keeps the zero byte, and the line ending after it would show a
    // conversion of the contents as text.
    const std::string data = std::string("\xff\xd8\0\r\n", 5) + longText();
    const std::string path = "./stored.jpg";
    const std::string earlier = "replaced";
    std::ofstream(path) << data;

    // Without a file name, the last component of the path is sent: "./stored.jpg" gives
    // "stored.jpg".
    FormData_t ownName = picture(TYPE_FILE_PATH, path);
    ownName.file_name = nullptr;
    for (const auto& [part, name] :
         {std::pair{picture(TYPE_FILE_DATA, data), "event.jpg"},
          std::pair{picture(TYPE_FILE_PATH, path), "event.jpg"}, std::pair{ownName, "stored.jpg"}}) {
        const HttpsRequest request = make(server_.url(), HTTP_METHOD_POST, "not sent");
        const FormData_t first = picture(TYPE_FILE_DATA, earlier);
        ASSERT_EQ(qovaCurlHttpsAddMultipartForm(request.get(), &first), 0);
        // The second form replaces the first, and a form replaces the body given to make.
        ASSERT_EQ(qovaCurlHttpsAddMultipartForm(request.get(), &part), 0);
        ASSERT_EQ(perform(request), 200);

        const test::HttpRequest seen = server_.requests().back();
        const std::string type = seen.header("Content-Type");
        ASSERT_THAT(type, testing::StartsWith("multipart/form-data; boundary="));
        // The header names the boundary without the two dashes that start each delimiter in the
        // body. Comparing the entire body shows that just one part was sent.
        const std::string boundary = "--" + type.substr(type.find('=') + 1);
        EXPECT_TRUE(seen.body ==
                    boundary + "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"" + name +
                        "\"\r\nContent-Type: image/jpeg\r\n\r\n" + data + "\r\n" + boundary + "--\r\n")
            << seen.body.substr(0, 200);
    }
}

TEST_F(Https, AFileThatCannotBeReadFailsTheTransfer) {
    const std::string path = "missing.jpg";
    const FormData_t part = picture(TYPE_FILE_PATH, path);
    const HttpsRequest request = make(server_.url(), HTTP_METHOD_POST);
    // Adding the part does not need the file; its absence comes out when the transfer runs.
    ASSERT_EQ(qovaCurlHttpsAddMultipartForm(request.get(), &part), 0);
    EXPECT_EQ(perform(request), -26);
}

TEST_F(Https, RefusesBadArguments) {
    CurlHandle_t* handle = nullptr;
    EXPECT_EQ(qovaCurlHttpsCreateHandle(HTTP_METHOD_COUNT, "https://a.invalid", nullptr, 0, &handle), -1);
    EXPECT_EQ(qovaCurlHttpsCreateHandle(HTTP_METHOD_GET, nullptr, nullptr, 0, &handle), -1);
    EXPECT_EQ(qovaCurlHttpsPerform(nullptr, nullptr), -1);
    EXPECT_EQ(qovaCurlHttpsReleaseHandle(nullptr), 0);

    const HttpsRequest request = make(server_.url(), HTTP_METHOD_POST);
    // Each row spoils one field of a part. A null file name is refused here because data in memory
    // has no path to take a name from.
    const FormData_t parts[] = {
        {nullptr, "f", "n", TYPE_FILE_DATA, "d", 1}, {"t", nullptr, "n", TYPE_FILE_DATA, "d", 1},
        {"t", "f", nullptr, TYPE_FILE_DATA, "d", 1}, {"t", "f", "n", TYPE_FILE_DATA, nullptr, 1},
        {"t", "f", "n", TYPE_FILE_DATA, "d", -1},    {"t", "f", "n", TYPE_FILE_PATH, "d", 0},
        {"t", "f", "n", FormDataType{2}, "d", 1}};
    for (const FormData_t& part : parts) {
        EXPECT_EQ(qovaCurlHttpsAddMultipartForm(request.get(), &part), -1) << &part - parts;
    }
}

TEST_F(Https, TellsNothingToAServerThatDoesNotProveItsName) {
    for (const auto kind :
         {HttpsServer::Certificate::kUntrusted, HttpsServer::Certificate::kForAnotherHost}) {
        const HttpsServer impostor(kind);
        EXPECT_EQ(perform(make(impostor.url())), -60);
        // The handshake has to fail before the request is written, so the server must have seen
        // nothing.
        EXPECT_TRUE(impostor.requests().empty());
    }
}

TEST_F(Https, FetchesOnlyHttpAndHttps) {
    std::ofstream("local.txt") << "private";
    const HttpsRequest request = make("file://" + std::filesystem::absolute("local.txt").string());
    EXPECT_EQ(perform(request), -1);
    EXPECT_EQ(qovaCurlHttpsGetResponseString(request.get()), nullptr);

    constexpr int32_t kCouldNotConnect = -7;
    // Plain http passes the check of the scheme and fails later, at the connection, so its code
    // differs from the -1 above.
    EXPECT_EQ(perform(make("http://127.0.0.1:1/")), kCouldNotConnect);
}

TEST_F(Https, ASilentServerTimesOut) {
    server_.staySilent();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(perform(make(server_.url(), HTTP_METHOD_GET, nullptr, 1)), -4);
    // The timeout counts in seconds; the bound is a little under one to allow for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms);
}

TEST_F(Https, AnotherThreadAbortsOneRequestWhileOthersGoOn) {
    server_.staySilent();
    // Declared before the future, whose destructor waits for the thread, so the flag outlives the
    // request that reads it even if the test ends early.
    uint32_t abortFlag = 2;  // only 1 aborts
    auto result = std::async(std::launch::async,
                             [&] { return qovaCurlHttpsPerform(make(server_.url()).get(), &abortFlag); });
    // The first request has to reach the server before the next one starts, so that it is the one
    // left without an answer.
    EXPECT_TRUE(test::eventually([&] { return server_.requests().size() == 1; }));
    EXPECT_EQ(perform(make(server_.url())), 200);

    // The other thread may read the flag at this moment, hence the atomic store.
    __atomic_store_n(&abortFlag, 1, __ATOMIC_RELEASE);
    EXPECT_EQ(result.get(), -3);
}

TEST_F(Https, LogsNeitherHeaderValuesNorTheSecretsOfAUrl) {
    server_.answer(404);
    const HttpsRequest request = make(
        server_.url("/clip?key=SECRET#SECRET").insert(std::string_view("https://").size(), "SECRET:SECRET@"));
    qovaCurlHttpsAddHeader(request.get(), "Authorization: SECRET");
    // A line without a colon has no name to log, so none of it may appear.
    qovaCurlHttpsAddHeader(request.get(), "SECRET");
    ASSERT_EQ(perform(request), 404);

    std::stringstream log;
    log << std::ifstream("log_global.txt").rdbuf();
    EXPECT_THAT(log.str(), HasSubstr("add Authorization"));
    EXPECT_THAT(log.str(), HasSubstr("GET of " + server_.url("/clip") + " returned http status code 404"));
    EXPECT_THAT(log.str(), Not(HasSubstr("SECRET")));
}

TEST(UrlEscape, KeepsOnlyUnreservedCharacters) {
    // Bytes are escaped one by one: the two UTF-8 bytes of an accented letter become %C3%A9, and a
    // space becomes %20, not a plus sign.
    EXPECT_STREQ(pelx::Block<char>(qovaCurlEscape("a-_.~ &=/\xc3\xa9")).get(), "a-_.~%20%26%3D%2F%C3%A9");
    EXPECT_STREQ(pelx::Block<char>(qovaCurlEscape("")).get(), "");
    EXPECT_EQ(qovaCurlEscape(nullptr), nullptr);
}

}  // namespace
