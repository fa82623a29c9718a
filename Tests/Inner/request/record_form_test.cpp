// The record form against a hand-made peer of packet version 10: the requests that a client writes and
// the answers that a device writes, byte for byte, and what each side takes from the other's records.
#include "Inner/request/request_wire.h"
#include "cloud/cloud.h"

namespace test::av {

namespace {

// The callbacks are captureless lambdas and static functions, so what they see and what steers
// them lives in static members. That state outlives each test: a test that changes `listCount`
// puts it back, and one that checks that a callback did not run resets the seen values first.
class RecordDevice : public RequestWire {
protected:
    // The `kRecordPeer` version is what makes this side answer in binary records. Each callback
    // returns a value of its own (7, 11, 3), so that a test can tell which field of the answer
    // carries it.
    RecordDevice() {
        become(true, kRecordPeer);
        conn->requests.token_request_callback = token;
        conn->requests.token_delete_callback = [](IVemroAV*, const char*) { return 11; };
        conn->requests.identity_array_request_callback = [](IVemroAV* av,
                                                            IVemroAvServSendIdentityArray send) {
            // The record's 24-byte head is followed by `listCount` entries of 124 bytes each. The
            // last argument, 3, comes back as the third field of the answer.
            const AvIdentity list[] = {{5, "alice"}, {3, "bob"}};
            send(av, list, listCount, 3);
        };
        conn->requests.ability_request_callback = [](IVemroAV* av, IVemroAvServerSendAbility send) {
            const uint8_t ability[] = {9, 0, 8};
            send(av, ability, sizeof ability);
        };
        conn->requests.change_password_request_callback = [](IVemroAV*, const char* account, const char*,
                                                             const char*, const char* key) {
            // The assignment stops at the key's terminator, so `seenKey.size()` is the length of
            // the key's text.
            seenKey = key;
            // Only "admin" is taken. Any other account gives the refused form of the answer, which
            // carries this error.
            return std::strcmp(account, "admin") == 0 ? 0 : AV_ER_WRONG_VIEWACC;
        };
        conn->requests.json_request_callback = [](IVemroAV* av, const char* request,
                                                  IVemroAvJsonSendResponse send) {
            seenJson = request;
            return send(av, "{\"statusCode\":200}");
        };
    }

    // Notes the size offered, then fills the buffer either with a terminated token or, for
    // "greedy", to its last byte. The return value goes into the answer's second field even when
    // the token itself is refused.
    static int32_t token(IVemroAV*, const char* identity, const char*, char* out, uint32_t size) {
        offered = size;
        if (std::strcmp(identity, "greedy") == 0) {
            // No terminator is left within `size`, which is how the tests provoke a token that
            // does not fit.
            std::memset(out, 'x', size);
            return 1;
        }
        std::snprintf(out, size, "tk-%s", identity);
        return 7;
    }

    // The leading 264 counts the whole record, itself included: 4 + 128 + 128 + 4. The last field
    // is the token buffer size that the client asks for.
    static std::vector<uint8_t> tokenRequest(std::string_view identity, uint32_t size) {
        return Bytes32().i32(264).text(identity, 128).text("desc", 128).i32(static_cast<int32_t>(size));
    }

    // Decides how many entries of the identity list the callback sends, 0 to 2, since its list has
    // two.
    static inline uint32_t listCount = 2;
    static inline uint32_t offered = 0;
    static inline std::string seenKey;
    static inline std::string seenJson;
};

// The four requests go in before anything is read back, so the comparison also checks that the
// answers are queued in the order of the requests.
TEST_F(RecordDevice, AnswersEachRequestWithItsRecord) {
    peerSends(OPCODE_AV_REQUEST_TOKEN, tokenRequest("viewer", 32));
    EXPECT_EQ(offered, 32U);
    // 132 is the size field itself plus the 128-byte identity.
    peerSends(OPCODE_AV_REQUEST_TOKEN_DELETE, Bytes32().i32(132).text("viewer", 128));
    peerSends(OPCODE_AV_REQUEST_IDENTITY_ARRAY, Bytes32().i32(4));
    peerSends(OPCODE_AV_REQUEST_ABILITY, Bytes32().i32(4));
    const AvIdentity alice{5, "alice"};
    const AvIdentity bob{3, "bob"};
    // The token answer gives the text's size with its terminator (9 + 1 = 10), the callback's 7
    // and error 0. The identity answer starts with six fields, 24 bytes, then tells of 248 bytes
    // of entries: 2 * 124. The ability bytes contain a zero, so their size of 3 is what delimits
    // them, not a terminator.
    const std::vector<Queued> want = {
        {OPCODE_AV_REQUEST_TOKEN_ACK, Bytes32().i32(10).i32(7).i32(0).text("tk-viewer")},
        {OPCODE_AV_REQUEST_TOKEN_DELETE_ACK, Bytes32().i32(11).i32(0)},
        {OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK,
         Bytes32().i32(24).i32(248).i32(3).i32(124).i32(2).i32(0).raw(&alice, 124).raw(&bob, 124)},
        {OPCODE_AV_REQUEST_ABILITY_ACK, Bytes32().i32(12).i32(0).i32(3).raw("\x09\x00\x08", 3)},
    };
    EXPECT_EQ(queued(), want);

    // `queued()` released the earlier frames, so only the next answer is compared. An empty list
    // still gets the full 24-byte head, with the entry size 124 but zero bytes and zero entries.
    listCount = 0;
    peerSends(OPCODE_AV_REQUEST_IDENTITY_ARRAY, Bytes32().i32(4));
    EXPECT_EQ(queued(), (std::vector<Queued>{{OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK,
                                              Bytes32().i32(24).i32(0).i32(3).i32(124).i32(0).i32(0)}}));
    // The count is static and would otherwise stay 0 for tests that run later in this process.
    listCount = 2;
}

// The error tells which limit was hit: the client's own size when it asked for little, or the
// upper limit when it asked for more than that.
TEST_F(RecordDevice, OffersATokenBufferOfTheSizeAskedUpTo1025AndRefusesOneWithoutRoomForItsEnd) {
    // Eight characters fill all eight bytes, leaving no room for the terminator. The answer then
    // has size 0 and no text, but still carries the callback's status 1.
    peerSends(OPCODE_AV_REQUEST_TOKEN, tokenRequest("greedy", 8));
    EXPECT_EQ(offered, 8U);
    // The request for 2000 is cut to 1025, and a short token passes as usual.
    peerSends(OPCODE_AV_REQUEST_TOKEN, tokenRequest("viewer", 2000));
    EXPECT_EQ(offered, 1025U);
    // The callback fills all 1025 bytes. The buffer was already at its limit, so the error is
    // `AV_ER_TOKEN_TOO_LONG` and not the one for a small buffer.
    peerSends(OPCODE_AV_REQUEST_TOKEN, tokenRequest("greedy", 2000));
    const std::vector<Queued> want = {
        {OPCODE_AV_REQUEST_TOKEN_ACK, Bytes32().i32(0).i32(1).i32(AV_ER_BUFPARA_MAXSIZE_INSUFF)},
        {OPCODE_AV_REQUEST_TOKEN_ACK, Bytes32().i32(10).i32(7).i32(0).text("tk-viewer")},
        {OPCODE_AV_REQUEST_TOKEN_ACK, Bytes32().i32(0).i32(1).i32(AV_ER_TOKEN_TOO_LONG)},
    };
    EXPECT_EQ(queued(), want);
}

TEST_F(RecordDevice, AnswersAPasswordChangeIn12BytesWhenRefusedAnd21WhenTheApplicationTookIt) {
    // Builds a well-formed request: a 16-byte head, then three texts back to back. Each size
    // counts the terminator, so "guest", "a", "b" gives 6, 2, 2.
    const auto change = [](const char* account, const char* old, const char* updated) {
        return Bytes32()
            .i32(16)
            .i32(static_cast<int32_t>(std::strlen(account) + 1))
            .i32(static_cast<int32_t>(std::strlen(old) + 1))
            .i32(static_cast<int32_t>(std::strlen(updated) + 1))
            .text(account)
            .text(old)
            .text(updated);
    };
    // The application refuses this account, so its error comes back in the bare 12-byte record.
    peerSends(OPCODE_AV_REQUEST_CHANGE_PWD, change("guest", "a", "b"));
    // This process is no logged-in device, so the core refuses the key that the application took.
    peerSends(OPCODE_AV_REQUEST_CHANGE_PWD, change("admin", "a", "b"));
    // The application was handed a key of 8 characters, which shows that the callback ran before
    // the core refused.
    EXPECT_EQ(seenKey.size(), 8U);
    // A text without its terminator within its size is no request to ask the application about.
    peerSends(OPCODE_AV_REQUEST_CHANGE_PWD, Bytes32().i32(16).i32(2).i32(2).i32(2).raw("adxxyy", 6));
    // In the last request the first text is "ad" with size 2, so its two bytes hold no terminator
    // although all six bytes did arrive. It is answered with an error, unlike a frame that is too
    // short, which is dropped.
    const std::vector<Queued> got = queued();
    ASSERT_EQ(got.size(), 3U);
    EXPECT_EQ(got[0],
              (Queued{OPCODE_AV_REQUEST_CHANGE_PWD_ACK, Bytes32().i32(12).i32(AV_ER_WRONG_VIEWACC).i32(0)}));
    // 21 is the 12-byte record plus 9 bytes, room for an 8-character key and its terminator. The
    // assertion also guards the read at offset 4 below.
    ASSERT_EQ(got[1].bytes.size(), 21U);
    // Only the sign of the core's error is checked. The value is read from behind the 4-byte size
    // field and put into the expected record, so that the remaining bytes can still be compared
    // exactly.
    int32_t error = 0;
    std::memcpy(&error, got[1].bytes.data() + 4, sizeof error);
    EXPECT_LT(error, 0);
    // The nine bytes are zero: after a failure the key itself does not go out to the peer.
    EXPECT_EQ(got[1], (Queued{OPCODE_AV_REQUEST_CHANGE_PWD_ACK,
                              Bytes32().i32(12).i32(error).i32(0).raw("\0\0\0\0\0\0\0\0\0", 9)}));
    EXPECT_EQ(got[2],
              (Queued{OPCODE_AV_REQUEST_CHANGE_PWD_ACK, Bytes32().i32(12).i32(AV_ER_INVALID_ARG).i32(0)}));
}

// Sizes count the terminator in both directions: the 14 characters of the request give 15, the 18
// of the answer give 19.
TEST_F(RecordDevice, HandsAJsonRequestToTheApplicationAndAnswersWithItsText) {
    peerSends(OPCODE_AV_REQUEST_JSON, Bytes32().i32(8).i32(15).text(R"({"func":"abc"})"));
    EXPECT_EQ(seenJson, R"({"func":"abc"})");
    peerSends(OPCODE_AV_REQUEST_JSON, Bytes32().i32(8).i32(9).text("not json"));
    // The set-JSON request knows only the cloud-recording endpoint.
    peerSends(OPCODE_AV_REQUEST_SET_JSON, Bytes32().i32(8).i32(15).text(R"({"func":"abc"})"));
    // A text that is no JSON gets a format error with text size 0. The set-JSON answer is a single
    // field, the error alone, with no size and no text.
    const std::vector<Queued> want = {
        {OPCODE_AV_REQUEST_JSON_ACK, Bytes32().i32(12).i32(0).i32(19).text(R"({"statusCode":200})")},
        {OPCODE_AV_REQUEST_JSON_ACK, Bytes32().i32(12).i32(AV_ER_JSON_FORMAT).i32(0)},
        {OPCODE_AV_REQUEST_SET_JSON_ACK, Bytes32().i32(AV_ER_NOT_SUPPORTED)},
    };
    EXPECT_EQ(queued(), want);
}

// A size that cannot be true, whether too large or negative, leaves no usable record, so not even
// an error answer goes out. The -1 matters on its own: read as unsigned it would be huge, and
// compared as signed it would pass a check against the end alone.
TEST_F(RecordDevice, DropsRequestsWhoseSizesPointPastTheirEndAndAnswersAClient) {
    peerSends(OPCODE_AV_REQUEST_CHANGE_PWD,
              Bytes32().i32(16).i32(5000).i32(2).i32(2).text("a").text("b").text("c"));
    peerSends(OPCODE_AV_REQUEST_JSON, Bytes32().i32(8).i32(-1).text("{}"));
    peerSends(OPCODE_AV_REQUEST_JSON, Bytes32().i32(8).i32(4000).text("{}"));
    // An answer is for a client; a device takes none.
    peerSends(OPCODE_AV_REQUEST_TOKEN_ACK, Bytes32().i32(0).i32(0).i32(0));
    EXPECT_TRUE(queued().empty());
}

TEST_F(RecordDevice, DropsRequestsShorterThanTheirRecordsOrTexts) {
    // The frame ends where its record or its sizes say there is more; nothing of it reaches the application.
    const struct {
        // Each entry is a frame cut at a different place: within the fixed record, before it (no
        // data at all), within the size field, or within the texts. The password change names 6 +
        // 2 + 2 bytes of text, but only the 6 of "admin" follow.
        uint32_t op;
        std::vector<uint8_t> data;
    } shortOnes[] = {
        {OPCODE_AV_REQUEST_TOKEN, Bytes32().i32(264).text("viewer")},
        {OPCODE_AV_REQUEST_TOKEN_DELETE, Bytes32().i32(132)},
        {OPCODE_AV_REQUEST_IDENTITY_ARRAY, {}},
        {OPCODE_AV_REQUEST_ABILITY, Bytes32().raw("\x04", 1)},
        {OPCODE_AV_REQUEST_CHANGE_PWD, Bytes32().i32(16).i32(6).i32(2).i32(2).text("admin")},
        {OPCODE_AV_REQUEST_JSON, Bytes32().i32(8).i32(40).text(R"({"func":"abc"})")},
        {OPCODE_AV_REQUEST_SET_JSON, Bytes32().i32(8).i32(40).text(R"({"func":"abc"})")},
    };
    // A callback would overwrite this with the size offered, which is at most 1025, so the value
    // can survive only if no callback ran.
    constexpr uint32_t kUntouched = 12345;
    offered = kUntouched;
    // Earlier tests may have left text in these static members, which would make the checks below
    // fail for no reason.
    seenKey.clear();
    seenJson.clear();
    for (const auto& one : shortOnes) peerSends(one.op, one.data);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(offered, kUntouched);
    EXPECT_TRUE(seenKey.empty());
    EXPECT_TRUE(seenJson.empty());
}

/// Cloud recording on from before the module starts, as a device turns it on.
struct CloudOn {
    // The lambdas do nothing: the test needs cloud recording switched on, not its notices.
    CloudOn() {
        EXPECT_EQ(avEnableVSaaS(
                      "udid", nullptr, [](const char*) {}, [](const VSaaSContractInfo*) {}),
                  0);
    }
};

// The order of the bases matters. `CloudOn` comes first, so its constructor runs before that of
// `RequestWire`, which calls `avInitialize`.
class CloudDevice : public CloudOn, public RequestWire {
protected:
    CloudDevice() { become(true, kRecordPeer); }

    // The size field is computed with the terminator that `text` appends, so the request is always
    // well formed and only its JSON content is under test.
    void setJson(const std::string& text) {
        peerSends(OPCODE_AV_REQUEST_SET_JSON,
                  Bytes32().i32(8).i32(static_cast<int32_t>(text.size() + 1)).text(text));
    }
};

// The second URL is over 1100 characters long. Its JSON is valid, yet the answer is the format
// error, and the endpoint stored before must stay as it was.
TEST_F(CloudDevice, ASetJsonRequestKeepsAnEndpointThatFitsAndRefusesOneThatDoesNot) {
    setJson(R"({"func":"setCloudRecordingEndpoint","args":{"url":"https://h/kept"}})");
    setJson(R"({"func":"setCloudRecordingEndpoint","args":{"url":"https://h/)" + std::string(1100, 'u') +
            R"("}})");
    const std::vector<Queued> want = {
        {OPCODE_AV_REQUEST_SET_JSON_ACK, Bytes32().i32(0)},
        {OPCODE_AV_REQUEST_SET_JSON_ACK, Bytes32().i32(AV_ER_JSON_FORMAT)},
    };
    EXPECT_EQ(queued(), want);
    VSaaSInterface* cloud = getVSaaSInterface();
    ASSERT_NE(cloud, nullptr);
    // `GetConfig` takes a plain byte pointer, so the buffer behind it has to be a whole
    // `JsonVsaasInfo`.
    JsonVsaasInfo stored{};
    ASSERT_EQ(cloud->GetConfig(cloud, reinterpret_cast<uint8_t*>(&stored)), 0);
    // The first URL is still there in full: the refused one neither replaced it nor left a
    // shortened copy.
    EXPECT_STREQ(stored.url, "https://h/kept");
}

// The opposite side of the same exchange: here the code under test writes the requests, and the
// test writes the answers by hand.
class RecordClient : public RequestWire {
protected:
    RecordClient() { become(false, kRecordPeer); }

    // The last field is 16, the size of the token buffer in the test that uses these bytes.
    static std::vector<uint8_t> tokenRequestBytes() {
        return Bytes32().i32(264).text("viewer", 128).text("desc", 128).i32(16);
    }
};

// In each round `ask` returns once the request is queued, the test checks its bytes and feeds the
// answer, and `get()` then gives the call's result. The records hold pointers to local variables
// that the call writes through, so those must live until `get()` has returned.
TEST_F(RecordClient, WritesEachRequestAsItsRecordAndTakesTheAnswersResults) {
    char token[16] = {};
    int32_t status = 0;
    RequestToken tokenRecord{"viewer", "desc", token, sizeof token, &status};
    auto asked = ask(OPCODE_AV_REQUEST_TOKEN, tokenRecord);
    EXPECT_EQ(queued(), (std::vector<Queued>{{OPCODE_AV_REQUEST_TOKEN, tokenRequestBytes()}}));
    // The fields are the text's size 4 ("abc" and its terminator), the device's status 5 and error
    // 0.
    peerSends(OPCODE_AV_REQUEST_TOKEN_ACK, Bytes32().i32(4).i32(5).i32(0).text("abc"));
    EXPECT_EQ(asked.get(), 0);
    EXPECT_STREQ(token, "abc");
    EXPECT_EQ(status, 5);
    // The size field works both ways: it went in as 16, the room in the buffer, and comes out as
    // 4, the bytes received.
    EXPECT_EQ(tokenRecord.token_buff_size, 4U);

    AvIdentity* identities = nullptr;
    uint32_t count = 0;
    RequestIdentity list{&identities, &count, &status};
    asked = ask(OPCODE_AV_REQUEST_IDENTITY_ARRAY, list);
    EXPECT_EQ(queued(), (std::vector<Queued>{{OPCODE_AV_REQUEST_IDENTITY_ARRAY, Bytes32().i32(4)}}));
    const AvIdentity carol{5, "carol"};
    peerSends(OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK,
              Bytes32().i32(24).i32(124).i32(9).i32(124).i32(1).i32(0).raw(&carol, 124));
    EXPECT_EQ(asked.get(), 0);
    // The entry is read only if the count is right, since the pointer would otherwise still be
    // null.
    ASSERT_EQ(count, 1U);
    EXPECT_STREQ(identities[0].identity, "carol");
    EXPECT_EQ(status, 9);
    // The list was allocated for the caller, who has to give it back with this function.
    avClientFreeIdentityArray(identities);

    // This session's device works without an authentication key, which it cannot change.
    char key[9] = {};
    uint32_t keyLength = 0;
    RequestChangePassword change{"admin", "old", "new", key, sizeof key, &keyLength};
    // Called directly and not through `ask`, because a refusal comes at once and queues nothing
    // for `ask` to wait for.
    EXPECT_EQ(
        avSendRequest(conn.get(), OPCODE_AV_REQUEST_CHANGE_PWD, reinterpret_cast<uint8_t*>(&change), 0, 1),
        AV_ER_NOT_SUPPORTED);
    EXPECT_TRUE(queued().empty());

    // Size and text of the request go in, and the last two members are filled from the answer.
    SendJsonRequestData json{15, R"({"func":"abc"})", 0, nullptr};
    asked = ask(OPCODE_AV_REQUEST_JSON, json);
    EXPECT_EQ(
        queued(),
        (std::vector<Queued>{{OPCODE_AV_REQUEST_JSON, Bytes32().i32(8).i32(15).text(R"({"func":"abc"})")}}));
    peerSends(OPCODE_AV_REQUEST_JSON_ACK, Bytes32().i32(12).i32(0).i32(3).text("{}"));
    EXPECT_EQ(asked.get(), 0);
    EXPECT_STREQ(json.json_response, "{}");
    EXPECT_EQ(json.json_response_size, 3);
    // The response text now belongs to the caller and is released with the platform's own
    // function.
    qova_platform_free(json.json_response);
}

TEST_F(RecordClient, ARequestThatCannotBeQueuedLeavesNoGapInTheIoFrames) {
    AvIdentity* identities = nullptr;
    uint32_t count = 0;
    int32_t status = 0;
    RequestIdentity list{&identities, &count, &status};
    // Without its queue the request's packet finds no place.
    packet_fifo_t* ioFrames = std::exchange(info().m_pSBlockFIFOIOFrame, nullptr);
    // The number of the last IO frame before the attempt, which must be the same after it fails.
    const uint32_t before = info().m_sendIOFrmNo;
    EXPECT_EQ(
        avSendRequest(conn.get(), OPCODE_AV_REQUEST_IDENTITY_ARRAY, reinterpret_cast<uint8_t*>(&list), 0, 1),
        AV_ER_MEM_INSUFF);
    // The queue has to be back before the next request, and before the fixture's destructor, which
    // releases it through this field.
    info().m_pSBlockFIFOIOFrame = ioFrames;
    EXPECT_EQ(info().m_sendIOFrmNo, before);
    // The entry that waits for an answer is gone too, so a later answer cannot meet a request
    // whose caller has already left.
    EXPECT_EQ(qova_packet_FifoCount(info().m_pSBlockFIFORequestList), 0U);

    // The peer takes IO frames in order: the next request goes under the number that the failed one gave
    // back.
    auto asked = ask(OPCODE_AV_REQUEST_IDENTITY_ARRAY, list);
    EXPECT_EQ(queued(), (std::vector<Queued>{{OPCODE_AV_REQUEST_IDENTITY_ARRAY, Bytes32().i32(4)}}));
    // Exactly one number was used over both attempts. `queued()` walks the numbers one by one, so
    // a skipped one would also have shown up there as an empty frame.
    EXPECT_EQ(info().m_sendIOFrmNo, before + 1);
    const AvIdentity carol{5, "carol"};
    peerSends(OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK,
              Bytes32().i32(24).i32(124).i32(9).i32(124).i32(1).i32(0).raw(&carol, 124));
    EXPECT_EQ(asked.get(), 0);
    EXPECT_EQ(count, 1U);
    avClientFreeIdentityArray(identities);
}

}  // namespace

}  // namespace test::av
