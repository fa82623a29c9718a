// The JSON form towards a peer of packet version 11: the texts that each side writes, member by member in
// their order, with the serial that a device echoes (one of 2^31 or more as its negative 32-bit value).
#include "Inner/request/request_wire.h"

namespace test::av {

namespace {

// The closing NUL travels with the message, so comparing whole byte vectors also checks that each
// written text is terminated.
std::vector<uint8_t> text(const std::string& json) {
    std::vector<uint8_t> bytes(json.begin(), json.end());
    bytes.push_back(0);
    return bytes;
}

class JsonDevice : public RequestWire {
protected:
    JsonDevice() {
        become(true, kJsonPeer);
        // The returned 7 comes back as StatusCode while ErrorCode stays 0: the callback's own
        // result is kept apart from the outcome of the request. TokenSize is 3 because "tk" is
        // counted with its terminator.
        conn->requests.token_request_callback = [](IVemroAV*, const char* identity, const char* description,
                                                   char* out, uint32_t size) {
            seen = std::string(identity) + "|" + description;
            std::snprintf(out, size, "tk");
            return 7;
        };
        // A null array with no entries still makes a full answer: IdentityCount 0, an empty
        // IdentityList and the 3 as StatusCode.
        conn->requests.identity_array_request_callback =
            [](IVemroAV* av, IVemroAvServSendIdentityArray send) { send(av, nullptr, 0, 3); };
        // The ability is binary, so the JSON text carries it in Base64: the three bytes abc become
        // YWJj.
        conn->requests.ability_request_callback = [](IVemroAV* av, IVemroAvServerSendAbility send) {
            const uint8_t ability[] = {'a', 'b', 'c'};
            send(av, ability, sizeof ability);
        };
        conn->requests.json_request_callback = [](IVemroAV* av, const char*, IVemroAvJsonSendResponse send) {
            return send(av, R"({"statusCode":200})");
        };
    }

    // Static, because the token callback captures nothing and could not reach a member of the
    // fixture object.
    static inline std::string seen;
};

TEST_F(JsonDevice, AnswersEachRequestWithItsMembersInOrderAndEchoesTheSerial) {
    const std::string identity(150, 'i');
    const std::string description(200, 'd');
    // The serial is 0x80000005 read as a signed 32-bit number: 2147483653 - 4294967296 =
    // -2147483643.
    peerSends(OPCODE_AV_REQUEST_TOKEN, text(R"({"Serial":-2147483643,"TokenBuffSize":32,"Identity":")" +
                                            identity + R"(","IdentityDescription":")" + description + "\"}"));
    // Cut to what the fixed records hold, in this form too.
    EXPECT_EQ(seen, std::string(119, 'i') + "|" + std::string(127, 'd'));
    peerSends(OPCODE_AV_REQUEST_TOKEN, text(R"({"Serial":1,"TokenBuffSize":32})"));
    // JsonDevice sets no callback for deleting a token or, further down, for changing the
    // password; both requests are still answered, with an error and their serial.
    peerSends(OPCODE_AV_REQUEST_TOKEN_DELETE, text(R"({"Serial":2,"Identity":"x"})"));
    peerSends(OPCODE_AV_REQUEST_IDENTITY_ARRAY, text(R"({"Serial":3})"));
    peerSends(OPCODE_AV_REQUEST_ABILITY, text(R"({"Serial":4})"));
    peerSends(OPCODE_AV_REQUEST_JSON, text(R"({"Serial":5,"JsonRequest":"{\"func\":\"f\"}"})"));
    peerSends(OPCODE_AV_REQUEST_JSON, text(R"({"Serial":6})"));
    peerSends(OPCODE_AV_REQUEST_CHANGE_PWD,
              text(R"({"Serial":7,"Account":"a","OldPassword":"b","NewPassword":"c"})"));
    // Without a Serial there is nothing to echo, so this ninth request gets no answer and the
    // expected list ends at eight.
    peerSends(OPCODE_AV_REQUEST_ABILITY, text(R"({"NoSerial":8})"));
    const std::vector<Queued> want = {
        {OPCODE_AV_REQUEST_TOKEN_ACK,
         text(R"({"Serial":-2147483643,"ErrorCode":0,"StatusCode":7,"TokenSize":3,"Token":"tk"})")},
        {OPCODE_AV_REQUEST_TOKEN_ACK, text(R"({"Serial":1,"ErrorCode":-20000})")},
        {OPCODE_AV_REQUEST_TOKEN_DELETE_ACK, text(R"({"Serial":2,"ErrorCode":-20037})")},
        {OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK,
         text(R"({"Serial":3,"StatusCode":3,"ErrorCode":0,"IdentityCount":0,"IdentityList":[]})")},
        {OPCODE_AV_REQUEST_ABILITY_ACK, text(R"({"Serial":4,"ErrorCode":0,"Ability":"YWJj"})")},
        {OPCODE_AV_REQUEST_JSON_ACK,
         text(R"({"Serial":5,"ErrorCode":0,"JsonResponse":"{\"statusCode\":200}"})")},
        {OPCODE_AV_REQUEST_JSON_ACK, text(R"({"Serial":6,"ErrorCode":-20037})")},
        {OPCODE_AV_REQUEST_CHANGE_PWD_ACK, text(R"({"Serial":7,"ErrorCode":-20037})")},
    };
    EXPECT_EQ(queued(), want);
}

TEST_F(RequestWire, AJsonClientWritesItsRequestsWithTheirSerials) {
    become(false, kJsonPeer);
    char token[16] = {};
    int32_t status = 0;
    RequestToken record{"viewer", "desc", token, sizeof token, &status};
    // Set before the request is made, since the text takes its Serial from here; the value has the
    // top bit set to show the negative form on the client's side too.
    info().request_serial = 0x80000005;
    auto asked = ask(OPCODE_AV_REQUEST_TOKEN, record);
    EXPECT_EQ(queued(),
              (std::vector<Queued>{
                  {OPCODE_AV_REQUEST_TOKEN, text(R"({"Serial":-2147483643,"TokenBuffSize":16,)"
                                                 R"("Identity":"viewer","IdentityDescription":"desc"})")}}));
    peerSends(OPCODE_AV_REQUEST_TOKEN_ACK,
              text(R"({"Serial":-2147483643,"ErrorCode":0,"StatusCode":4,"TokenSize":3,"Token":"ok"})"));
    // The request holds pointers to the local token and status, so it has to be finished before
    // they are read or go out of scope.
    EXPECT_EQ(asked.get(), 0);
    EXPECT_STREQ(token, "ok");
    EXPECT_EQ(status, 4);
}

}  // namespace

}  // namespace test::av
