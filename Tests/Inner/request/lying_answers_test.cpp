// Answers that lie about their sizes, counts, serials or op codes: each either fails its request with
// AV_ER_BUFPARA_MAXSIZE_INSUFF or is dropped, and none writes outside the buffers of the request's record.
#include <deque>

#include "Inner/request/request_wire.h"
#include "request/request_list.h"

namespace test::av {

namespace {

// TooLarge means that the answer was matched to its request and ended it with an error; Dropped
// means that the request was left as if nothing had come.
enum class Outcome { TooLarge, Dropped };

/// A request that waits, with buffers that have guards around them.
struct Waiting {
    // The token buffer offered to the request is the middle 16 of these 48 bytes, with 16 guard
    // bytes on either side. The key buffer below is 9 bytes from offset 8, with 8 guard bytes
    // before it and 15 after.
    char tokenArea[48];
    char keyArea[32];
    // A value that no answer in the table carries, so any write to it shows.
    int32_t status = -99;
    AvIdentity* identities = nullptr;
    uint32_t count = 0;
    // The records point at members of this same object, so a Waiting has to stay where it was made
    // and outlive the request that uses it.
    RequestToken token{"viewer", "desc", tokenArea + 16, 16, &status};
    RequestIdentity list{&identities, &count, &status};
    RequestAbility ability{};
    uint32_t keyLength = 0;
    RequestChangePassword password{"a", "b", "c", keyArea + 8, 9, &keyLength};
    SendJsonRequestData json{3, "{}", 0, nullptr};

    Waiting() {
        std::memset(tokenArea, 0x5A, sizeof tokenArea);
        std::memset(keyArea, 0x5A, sizeof keyArea);
    }
    // Identities, ability and JSON response come back as allocated blocks, not in a caller's
    // buffer. If a lie is accepted by mistake, its block ends up in one of these pointers and is
    // released here.
    ~Waiting() {
        qova_platform_free(identities);
        qova_platform_free(ability.ability);
        qova_platform_free(json.json_response);
    }

    // The list keeps a record as plain bytes, and the op alone tells which type it is. The op
    // given here must therefore be the one stored in the RequestItem. JSON requests take the
    // default branch.
    uint8_t* recordFor(uint32_t op) {
        switch (op) {
            case OPCODE_AV_REQUEST_TOKEN:
                return reinterpret_cast<uint8_t*>(&token);
            case OPCODE_AV_REQUEST_IDENTITY_ARRAY:
                return reinterpret_cast<uint8_t*>(&list);
            case OPCODE_AV_REQUEST_ABILITY:
                return reinterpret_cast<uint8_t*>(&ability);
            case OPCODE_AV_REQUEST_CHANGE_PWD:
                return reinterpret_cast<uint8_t*>(&password);
            default:
                return reinterpret_cast<uint8_t*>(&json);
        }
    }

    /// The bytes around each caller buffer are as they were, and the buffers hold only what fits.
    bool guardsIntact() const {
        // Bytes 16 to 31 are the buffer and may change. A 41-byte token copied whole would run on
        // to byte 56, beyond the area itself, but byte 32 would already give it away.
        for (size_t i = 0; i < sizeof tokenArea; ++i) {
            const bool inside = i >= 16 && i < 32;
            if (!inside && tokenArea[i] != 0x5A) return false;
        }
        for (size_t i = 0; i < sizeof keyArea; ++i) {
            const bool inside = i >= 8 && i < 17;
            if (!inside && keyArea[i] != 0x5A) return false;
        }
        return true;
    }
};

// One row of the table. The ackOp is separate from op because some lies answer the waiting request
// under the op code of another one. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct Lie {
    const char* name;
    uint16_t version;
    uint32_t op;  ///< of the request that waits
    uint32_t ackOp;
    std::vector<uint8_t> bytes;
    Outcome outcome;
};

std::vector<uint8_t> text(const std::string& json) {
    std::vector<uint8_t> bytes(json.begin(), json.end());
    bytes.push_back(0);
    return bytes;
}

const std::string kLong(40, 'L');
const AvIdentity kOne{3, "one"};

// Sizes and count agree with each other here, and the length of 4 looks harmless. The lie is that
// the text is filled to its last byte with no NUL, so reading it as a C string would run past the
// identity.
std::vector<uint8_t> unterminatedIdentity() {
    AvIdentity identity{};
    std::memset(identity.identity, 'z', sizeof identity.identity);
    identity.length = 4;
    return Bytes32().i32(24).i32(124).i32(0).i32(124).i32(1).i32(0).raw(&identity, sizeof identity);
}

std::vector<Lie> lies() {
    constexpr uint16_t kRecord = 10;
    constexpr uint16_t kJson = 11;
    // Sizes that contradict the frame get the answer dropped: a token of 5000 bytes with 4
    // present, or 1000 identities in a body of 124 bytes. An answer that is well formed but too
    // big for the caller fails the request: 41 bytes for a buffer of 16. In JSON the string itself
    // counts, not its stated size: TokenSize 3 with 40 characters is still too large. Serial and
    // op must both match, so Serial -1, or Serial 0 under another op, is dropped.
    return {
        {"tokenLongerThanTheBuffer", kRecord, OPCODE_AV_REQUEST_TOKEN, OPCODE_AV_REQUEST_TOKEN_ACK,
         Bytes32().i32(41).i32(0).i32(0).text(kLong), Outcome::TooLarge},
        {"tokenPastTheFrame", kRecord, OPCODE_AV_REQUEST_TOKEN, OPCODE_AV_REQUEST_TOKEN_ACK,
         Bytes32().i32(5000).i32(0).i32(0).text("abc"), Outcome::Dropped},
        {"answerOfAnotherOp", kRecord, OPCODE_AV_REQUEST_TOKEN, OPCODE_AV_REQUEST_TOKEN_DELETE_ACK,
         Bytes32().i32(1).i32(0), Outcome::Dropped},
        {"countBeyondTheBody", kRecord, OPCODE_AV_REQUEST_IDENTITY_ARRAY,
         OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK,
         Bytes32().i32(24).i32(124).i32(0).i32(124).i32(1000).i32(0).raw(&kOne, sizeof kOne),
         Outcome::Dropped},
        {"negativeCount", kRecord, OPCODE_AV_REQUEST_IDENTITY_ARRAY, OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK,
         Bytes32().i32(24).i32(124).i32(0).i32(124).i32(-1).i32(0), Outcome::Dropped},
        {"negativeBodySize", kRecord, OPCODE_AV_REQUEST_IDENTITY_ARRAY, OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK,
         Bytes32().i32(24).i32(-124).i32(0).i32(124).i32(0).i32(0), Outcome::Dropped},
        {"identityWithoutEnd", kRecord, OPCODE_AV_REQUEST_IDENTITY_ARRAY,
         OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK, unterminatedIdentity(), Outcome::TooLarge},
        {"abilityBeforeTheRecord", kRecord, OPCODE_AV_REQUEST_ABILITY, OPCODE_AV_REQUEST_ABILITY_ACK,
         Bytes32().i32(-4).i32(0).i32(4), Outcome::Dropped},
        {"abilityPastTheFrame", kRecord, OPCODE_AV_REQUEST_ABILITY, OPCODE_AV_REQUEST_ABILITY_ACK,
         Bytes32().i32(12).i32(0).i32(100000), Outcome::Dropped},
        {"keyLongerThanTheBuffer", kRecord, OPCODE_AV_REQUEST_CHANGE_PWD, OPCODE_AV_REQUEST_CHANGE_PWD_ACK,
         Bytes32().i32(12).i32(0).i32(41).text(kLong), Outcome::TooLarge},
        {"jsonPastTheFrame", kRecord, OPCODE_AV_REQUEST_JSON, OPCODE_AV_REQUEST_JSON_ACK,
         Bytes32().i32(12).i32(0).i32(70000).text("{}"), Outcome::Dropped},
        {"jsonTokenTooLong", kJson, OPCODE_AV_REQUEST_TOKEN, OPCODE_AV_REQUEST_TOKEN_ACK,
         text(R"({"Serial":0,"ErrorCode":0,"StatusCode":1,"TokenSize":3,"Token":")" + kLong + "\"}"),
         Outcome::TooLarge},
        {"jsonKeyTooLong", kJson, OPCODE_AV_REQUEST_CHANGE_PWD, OPCODE_AV_REQUEST_CHANGE_PWD_ACK,
         text(R"({"Serial":0,"ErrorCode":0,"PELXAuthKey":")" + kLong + "\"}"), Outcome::TooLarge},
        {"jsonCountBeyondTheList", kJson, OPCODE_AV_REQUEST_IDENTITY_ARRAY,
         OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK,
         text(R"({"Serial":0,"StatusCode":0,"ErrorCode":0,"IdentityCount":3,"IdentityList":["a"]})"),
         Outcome::Dropped},
        {"jsonIdentityTooLong", kJson, OPCODE_AV_REQUEST_IDENTITY_ARRAY, OPCODE_AV_REQUEST_IDENTITY_ARRAY_ACK,
         text(R"({"Serial":0,"StatusCode":0,"ErrorCode":0,"IdentityCount":1,"IdentityList":[")" +
              std::string(150, 'i') + "\"]})"),
         Outcome::TooLarge},
        {"jsonWithoutSerial", kJson, OPCODE_AV_REQUEST_TOKEN, OPCODE_AV_REQUEST_TOKEN_ACK,
         text(R"({"ErrorCode":0,"Token":"a"})"), Outcome::Dropped},
        {"jsonOlderSerial", kJson, OPCODE_AV_REQUEST_TOKEN, OPCODE_AV_REQUEST_TOKEN_ACK,
         text(R"({"Serial":-1,"ErrorCode":0,"Token":"a"})"), Outcome::Dropped},
        {"jsonSameSerialOtherOp", kJson, OPCODE_AV_REQUEST_TOKEN, OPCODE_AV_REQUEST_TOKEN_DELETE_ACK,
         text(R"({"Serial":0,"ErrorCode":0,"StatusCode":1})"), Outcome::Dropped},
        {"notJson", kJson, OPCODE_AV_REQUEST_TOKEN, OPCODE_AV_REQUEST_TOKEN_ACK, text("{\"Serial\":0,"),
         Outcome::Dropped},
    };
}

// RequestWire is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in a second testing::Test base.
class LyingAnswer : public RequestWire, public testing::WithParamInterface<Lie> {};

TEST_P(LyingAnswer, FailsItsRequestOrIsDroppedAndWritesNothingOutsideTheRecord) {
    const Lie& lie = GetParam();
    become(false, lie.version);
    Waiting waiting;
    // Apart from the record and the op everything starts at zero, so the request's serial is 0,
    // the one that the JSON lies echo when they are meant to be matched.
    RequestItem item{false, waiting.recordFor(lie.op), 0, 0, lie.op};
    {
        // The list is touched under the connection's lock, and the scope ends before peerSends so
        // that the answer is handled with the lock free.
        const pelx::Lock lock(conn->avConnLock);
        ASSERT_TRUE(pelx::av::addRequestItem(info().m_pSBlockFIFORequestList, &item, 1));
    }
    peerSends(lie.ackOp, lie.bytes);
    const pelx::Lock lock(conn->avConnLock);
    if (lie.outcome == Outcome::TooLarge) {
        EXPECT_TRUE(item.acked);
        EXPECT_EQ(item.error_code, AV_ER_BUFPARA_MAXSIZE_INSUFF);
    } else {
        EXPECT_FALSE(item.acked);
        EXPECT_EQ(qova_packet_FifoCount(info().m_pSBlockFIFORequestList), 1U) << "the request still waits";
    }
    EXPECT_TRUE(waiting.guardsIntact());
    // Holds for failed requests too: jsonTokenTooLong carries StatusCode 1, yet the caller's
    // status stays -99. An answer is taken whole or not at all.
    EXPECT_EQ(waiting.status, -99);
    EXPECT_EQ(waiting.identities, nullptr);
    EXPECT_EQ(waiting.ability.ability, nullptr);
    EXPECT_EQ(waiting.json.json_response, nullptr);
    // The list refers to the item on this stack, so it must be gone before the test returns. The
    // checks above are EXPECTs, which do not return early and so cannot skip this.
    qova_packet_FifoRemoveFrameByFrmNo(info().m_pSBlockFIFORequestList, 1);
}

INSTANTIATE_TEST_SUITE_P(Answers, LyingAnswer, testing::ValuesIn(lies()),
                         [](const testing::TestParamInfo<Lie>& each) {
                             return std::string(each.param.name);
                         });

// The record form pairs an answer with the oldest request of its op, whatever waits before it.
TEST_F(RequestWire, ARecordAnswerCompletesTheOldestRequestOfItsOpOnly) {
    become(false, kRecordPeer);
    Waiting first;
    Waiting second;
    // The identity request waits first and must be passed over. Both requests of the first Waiting
    // use different records, while the later token request has a Waiting of its own, so a token
    // delivered to the wrong one would be missing from the first.
    RequestItem list{false, first.recordFor(OPCODE_AV_REQUEST_IDENTITY_ARRAY), 0, 0,
                     OPCODE_AV_REQUEST_IDENTITY_ARRAY};
    RequestItem token{false, first.recordFor(OPCODE_AV_REQUEST_TOKEN), 0, 1, OPCODE_AV_REQUEST_TOKEN};
    RequestItem later{false, second.recordFor(OPCODE_AV_REQUEST_TOKEN), 0, 2, OPCODE_AV_REQUEST_TOKEN};
    {
        const pelx::Lock lock(conn->avConnLock);
        pelx::av::addRequestItem(info().m_pSBlockFIFORequestList, &list, 1);
        pelx::av::addRequestItem(info().m_pSBlockFIFORequestList, &token, 2);
        pelx::av::addRequestItem(info().m_pSBlockFIFORequestList, &later, 3);
    }
    // The 4 counts "abc" with its terminator and the 6 is the status. No serial is sent, which
    // leaves the op and the order of waiting to pair the answer.
    peerSends(OPCODE_AV_REQUEST_TOKEN_ACK, Bytes32().i32(4).i32(6).i32(0).text("abc"));
    const pelx::Lock lock(conn->avConnLock);
    EXPECT_FALSE(list.acked);
    EXPECT_TRUE(token.acked);
    EXPECT_FALSE(later.acked);
    EXPECT_STREQ(first.token.token, "abc");
    EXPECT_EQ(first.status, 6);
    // Numbers 1 and 3 are the requests still unanswered; they point into this stack frame and have
    // to leave the list before it ends.
    qova_packet_FifoRemoveFrameByFrmNo(info().m_pSBlockFIFORequestList, 1);
    qova_packet_FifoRemoveFrameByFrmNo(info().m_pSBlockFIFORequestList, 3);
}

}  // namespace

}  // namespace test::av

namespace test::av {

namespace {

TEST_F(RequestWire, IsRefusedUnconnectedOnAServersConnectionAndOnTheFrameProtocol) {
    char token[8];
    int32_t status = 0;
    RequestToken record{"viewer", "desc", token, sizeof token, &status};
    auto* buf = reinterpret_cast<uint8_t*>(&record);
    become(false, kJsonPeer);
    // The connection is up for these first two calls, so the refusals come from the arguments: a
    // missing record, then an op that is not a request.
    EXPECT_EQ(avSendRequest(conn.get(), OPCODE_AV_REQUEST_TOKEN, nullptr, 0, 1), AV_ER_INVALID_ARG);
    EXPECT_EQ(avSendRequest(conn.get(), OPCODE_AV_SET_CLIENT_MAX_BUFFER_SIZE, buf, 0, 1), AV_ER_INVALID_ARG);
    info().m_isConnected = 0;
    EXPECT_EQ(avSendRequest(conn.get(), OPCODE_AV_REQUEST_TOKEN, buf, 0, 1), AV_ER_INVALID_ARG);
    // Set up afresh as a server, so that the cleared connected flag is not what gets the call
    // refused; the different error code tells the two cases apart.
    become(true, kJsonPeer);
    EXPECT_EQ(avSendRequest(conn.get(), OPCODE_AV_REQUEST_TOKEN, buf, 0, 1), AV_ER_NOT_SUPPORTED);
    become(false, kJsonPeer);
    info().m_bNewAVAPIProtocol = 0;
    EXPECT_EQ(
        _avSendRequest(&conn->avInterface.av, OPCODE_AV_REQUEST_TOKEN, reinterpret_cast<char*>(buf), 0, 1),
        AV_ER_NOT_SUPPORTED);
    // None of the five refused calls may leave a message behind for the peer.
    EXPECT_TRUE(queued().empty());
}

}  // namespace

}  // namespace test::av
