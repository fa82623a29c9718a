// A device's cloud-recording notifications and push notifications over real HTTPS, to a server on the
// loopback that answers as the input scripts it: the answers of the cloud-recording server, which name the
// stream's URL and the contract, and of the push services. Each message of the input scripts an answer,
// sets the endpoint, registers a push service, or makes a notification or a push with attributes that it
// gives. "@SERVER@" in a text stands for the local server's "https://127.0.0.1:<port>".
#include <string>

#include "Support/https_server.h"
#include "cloud/push.h"
#include "cloud/vsaas.h"
#include "curlHttps.h"
#include "fuzz_support.h"
#include "owned_json.h"

namespace {

using namespace fuzz;

enum Action : uint8_t {
    kAnswer,    ///< the next answer of the server: a 16-bit status, then the body
    kEndpoint,  ///< a client's JSON control request for the endpoint
    kRegister,  ///< a client's registration of a push service
    kNotify,    ///< a cloud-recording notification with the attributes of this JSON object
    kPush,      ///< a push with the parameters of this JSON object; with kFlag, a picture goes too
    kActions
};
constexpr uint8_t kFlag = 0x80;

constexpr char kPlaceholder[] = "@SERVER@";
/// A request that the local server leaves unanswered (it reads one whose line it cannot parse to its end)
/// costs this much; an input makes at most kMostRequests notifications and pushes.
constexpr uint32_t kTimeoutMs = 1000;
constexpr int kMostRequests = 8;
constexpr char kKey[] = "key";
constexpr char kPicture[] = "\xff\xd8\xff\xe0 not much of a picture";

test::HttpsServer* gServer = nullptr;

int32_t keepSettings(PushInterface*, const char*) {
    return 0;
}
void onConfig(const char*) {}
void onContract(const VSaaSContractInfo*) {}

std::string withServer(std::string text) {
    const std::string server = gServer->url("");
    for (size_t at = text.find(kPlaceholder); at != std::string::npos; at = text.find(kPlaceholder, at))
        text.replace(at, sizeof kPlaceholder - 1, server);
    return text;
}

void setEndpoint(VSaaSInterface& vsaas, const std::string& text) {
    JsonVsaasInfo* content = nullptr;
    JsonMsgType type = APP_UNKNOW_TYPE;
    if (JsonRequestParser(text.c_str(), &content, &type) != 0) return;
    if (type == APP_SET_CLOUD_RECORDING_ENDPOINT)
        vsaas.SetConfig(&vsaas, text.c_str(), reinterpret_cast<uint8_t*>(content));
    JsonContentRelease(type, content);
}

/// Answers that this input scripted and did not use would go to the next one.
void useUp(size_t unused) {
    for (; unused > 0; --unused) {
        CurlHandle_t* handle = nullptr;
        if (qovaCurlHttpsCreateHandle(HTTP_METHOD_GET, gServer->url("/unused").c_str(), nullptr, 3,
                                      &handle) != 0)
            std::abort();
        const pelx::HttpsRequest owned(handle);
        uint32_t abort = 0;
        qovaCurlHttpsPerform(handle, &abort);
    }
}

// --- Seeds

std::vector<uint8_t> text(std::string_view bytes) {
    return {bytes.begin(), bytes.end()};
}

std::vector<uint8_t> answer(uint16_t status, std::string_view body) {
    return joined(pelx::bytesOf(status), pelx::bytesAt(body.data(), body.size()));
}

std::vector<Seed> seeds() {
    return {
        {"notify", InputWriter()
                       .add(kAnswer, answer(200, R"({"result":{"url":"@SERVER@/stream?s=1","contract_type":)"
                                                 R"("fulltime","event_recording_max_length":30,)"
                                                 R"("recording_max_kbps":512,"video_max_fps":15,)"
                                                 R"("video_max_height":720,"video_max_width":1280,)"
                                                 R"("vsaas_type":"basic"}})"))
                       .add(kAnswer, answer(204, ""))
                       .add(kNotify, text(R"({"event":"motion","at":1700000000,"zone":"a b"})"))
                       .add(kAnswer, answer(403, R"({"error":{"code":-1003}})"))
                       .add(kNotify, text(R"({"event":"sound"})"))
                       .add(kAnswer, answer(200, R"({"result":{}})"))
                       .add(kNotify, text(R"({})"))
                       .bytes()},
        {"header", InputWriter()
                       .add(kEndpoint, text(R"({"func":"setCloudRecordingEndpoint","args":{"url":)"
                                            R"("@SERVER@/rec?id=2","header":{"X-Camera":"7","N":5}}})"))
                       .add(kAnswer, answer(200, R"({"result":{"url":"@SERVER@/s"}})"))
                       .add(kAnswer, answer(500, "no"))
                       .add(kNotify, text(R"({"k":[1,2]})"))
                       .bytes()},
        {"push", InputWriter()
                     .add(kRegister, text(R"({"service":"second","url":"@SERVER@/second?a=1"})"))
                     .add(kAnswer, answer(200, "ok"))
                     .add(kAnswer, answer(404, "gone"))
                     .add(kPush, text(R"({"title":"a b&c","n":3})"))
                     .add(kPush | kFlag, text(R"({"title":"picture"})"))
                     .bytes()},
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    initialize(*argv, seeds);
    // Made before anything reads the environment that it sets; it serves the process's whole life.
    gServer = new test::HttpsServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string endpoint =
        withServer(R"({"func":"setCloudRecordingEndpoint","args":{"url":"@SERVER@/record?camera=1"}})");
    const std::string registration = withServer(
        R"({"service":"first","url":"@SERVER@/push?x=1","method":"POST","supportImageUpload":true})");
    PushInterface* push = nullptr;
    VSaaSInterface* vsaas = nullptr;
    pelx::OwnedJson first;
    if (NewPushInterface(kKey, nullptr, keepSettings, &push) != 0 ||
        NewVSaaSInterface(&vsaas, endpoint.c_str(), onConfig, onContract) != 0 ||
        pelx::parseJson(registration.c_str(), first) != 0 ||
        push->AppendNotification(push, first.get()) != 0) {
        std::abort();
    }
    const size_t servedBefore = gServer->requests().size();
    size_t scripted = 0;
    uint32_t abort = 0;
    int requests = 0;
    Messages messages(data, size);
    Message message;
    while (messages.next(message)) {
        const std::string bytes(reinterpret_cast<const char*>(message.bytes.data()), message.bytes.size());
        switch (static_cast<Action>((message.selector & ~kFlag) % kActions)) {
            case kAnswer: {
                pelx::ByteReader reader(message.bytes);
                const auto status = reader.readPadded<uint16_t>();
                gServer->answer(100 + status % 500,
                                withServer(bytes.substr(std::min<size_t>(bytes.size(), 2))));
                ++scripted;
                break;
            }
            case kEndpoint:
                setEndpoint(*vsaas, withServer(bytes));
                break;
            case kRegister: {
                pelx::OwnedJson added;
                if (pelx::parseJson(withServer(bytes).c_str(), added) == 0)
                    push->AppendNotification(push, added.get());
                break;
            }
            case kNotify: {
                if (++requests > kMostRequests) break;
                pelx::OwnedJson attributes;
                if (pelx::parseJson(bytes.c_str(), attributes) == 0)
                    vsaas->NotifyCloud(vsaas, attributes.get(), kTimeoutMs, &abort);
                break;
            }
            default: {
                if (++requests > kMostRequests) break;
                pelx::OwnedJson parameters;
                if (pelx::parseJson(bytes.c_str(), parameters) != 0) break;
                AvPushFileObject picture{AV_PUSH_FILE_BY_BUFFER, sizeof kPicture - 1, kPicture};
                push->PushNotification(push, parameters.get(),
                                       (message.selector & kFlag) != 0 ? &picture : nullptr, kTimeoutMs,
                                       &abort);
                break;
            }
        }
    }
    const size_t served = gServer->requests().size() - servedBefore;
    useUp(scripted > served ? scripted - served : 0);
    DeleteVSaaSInterface(vsaas);
    ReleasePushInterface(push);
    return 0;
}
