/*
 * Checks how an account and its secret become a DTLS identity and key, and how the server's
 * callback turns a received identity back into the same key. The first tests call
 * AVPrepareIdentity and AVPreparePsk directly. The ServerKeys tests call ServerPSKAuthCallBackFn
 * without a handshake, with a lookup steered by static members, and compare its key with the one
 * that keyOf gives for the same secret.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "channel/channel.h"
#include "connection/av_conn.h"
#include "pelx/crypto.h"

namespace {

std::string identityOf(const char* account, AvAuthType type, int32_t* result = nullptr) {
    char identity[kDtlsIdentitySize];
    // Filled with x, the buffer cannot pass for a right answer unless the call wrote both the text
    // and its closing zero.
    std::memset(identity, 'x', sizeof identity);
    const int32_t made = AVPrepareIdentity(account, 0, type, identity, sizeof identity);
    if (result != nullptr) *result = made;
    return identity;
}

std::string keyOf(const std::string& secret) {
    char key[kDtlsKeySize + 1];
    std::memset(key, 'x', sizeof key);
    EXPECT_EQ(AVPreparePsk(secret.c_str(), 0, AV_AUTH_PASSWORD, key), 0);
    // Built with an explicit length, since a key may hold zero bytes that a C string would stop
    // at.
    return std::string(key, kDtlsKeySize);
}

std::string digestOf(const std::string& secret) {
    std::string digest(32, 0);
    EXPECT_EQ(QOVA3rdSHA256(secret.data(), static_cast<uint32_t>(secret.size()), digest.data(), 32), 0);
    return digest;
}

/// A password whose digest has its first zero byte at `at`.
std::string passwordWithZeroAt(size_t at) {
    for (int i = 0;; ++i) {
        const std::string password = "pw" + std::to_string(i);
        if (digestOf(password).find('\0') == at) return password;
    }
}

TEST(AvDtlsIdentity, NamesTheAccountBehindItsKindAndCutsItToFit) {
    EXPECT_EQ(identityOf("admin", AV_AUTH_PASSWORD), "AUTHPWD_admin");
    EXPECT_EQ(identityOf("phone", AV_AUTH_TOKEN), "AUTHTKN_phone");
    const std::string sixty(60, 'a');
    EXPECT_EQ(identityOf(sixty.c_str(), AV_AUTH_PASSWORD), "AUTHPWD_" + sixty);
    const std::string long115(115, 'b');
    // The prefix takes 8 characters and 111 of the 115 still fit, 119 in all before the closing
    // zero.
    EXPECT_EQ(identityOf(long115.c_str(), AV_AUTH_PASSWORD), "AUTHPWD_" + std::string(111, 'b'));

    int32_t result = 0;
    identityOf("a", AV_AUTH_ORVILA, &result);
    EXPECT_EQ(result, AV_ER_NOT_SUPPORTED);
    // A kind that is not known at all gives an empty identity and yet success, unlike the known
    // but unsupported one above.
    EXPECT_EQ(identityOf("a", static_cast<AvAuthType>(7), &result), "");
    EXPECT_EQ(result, 0);
    char key[kDtlsKeySize + 1];
    EXPECT_EQ(AVPreparePsk("a", 0, AV_AUTH_ORVILA, key), AV_ER_NOT_SUPPORTED);
}

TEST(AvDtlsIdentity, KeyIsTheDigestUpToItsFirstZeroByteUnlessThatIsItsFirst) {
    EXPECT_EQ(keyOf("secret"), digestOf("secret"));

    const std::string password = passwordWithZeroAt(5);
    const std::string digest = digestOf(password);
    // The digest's bytes after the zero are replaced: 5 bytes of it remain and 27 zeros fill the
    // key up to 32.
    EXPECT_EQ(keyOf(password), digest.substr(0, 5) + std::string(27, '\0'));
    // Cut there, it would be the key of an empty password and of every other such secret.
    const std::string zeroFirst = passwordWithZeroAt(0);
    EXPECT_EQ(keyOf(zeroFirst), digestOf(zeroFirst));
}

/// A connection of the server, whose lookups answer what the test says.
class ServerKeys : public testing::Test {
protected:
    static inline std::string secret;
    static inline int32_t answer = 0;
    // Both lookups of the connection are the same function, so the room offered tells which was
    // used: 257 for a password, 1025 for a token. It stays 0 when no lookup was made.
    static inline uint32_t roomSeen = 0;

    static int32_t lookUp(IVemroAV* /*av*/, const char* /*account*/, char* out, uint32_t room) {
        roomSeen = room;
        const size_t written = std::min<size_t>(secret.size(), room);
        std::memcpy(out, secret.data(), written);
        // A secret that fills the whole room gets no closing zero. A password of 256 characters
        // ends at index 256 of its 257; one of 257 leaves no end to find, and the callback has to
        // refuse it.
        if (written < room) out[written] = 0;
        return answer;
    }

    void SetUp() override {
        IVemroAV* av = nullptr;
        ASSERT_EQ(
            AVConnectionNew(AV_SECURITY_SIMPLE, AV_AUTH_PASSWORD, 1, 0, 3, nullptr, nullptr, nullptr, 0, &av),
            0);
        conn = avConnOf(av);
        conn->serverPasswordAuthFn = lookUp;
        conn->serverTokenAuthFn = lookUp;
    }
    void TearDown() override { AVConnectionRelease(conn); }

    /// The key length that the callback answers, and the key in `key`.
    uint32_t ask(const std::string& identity, uint32_t capacity = 64) {
        // The filler makes it visible which bytes the callback wrote, such as the zero behind the
        // key.
        key.assign(64, 'k');
        return ServerPSKAuthCallBackFn(nullptr, identity.c_str(), reinterpret_cast<uint8_t*>(key.data()),
                                       capacity, conn);
    }

    AVConn* conn = nullptr;
    std::string key;
};

TEST_F(ServerKeys, AcceptsOnlyAnIdentityWhoseLookupGivesASecret) {
    const std::string longAccount(300, 'a');
    const struct {
        const char* name;
        std::string identity;
        std::string secret;
        int32_t answer;
        int32_t acceptEmpty;
        bool accepted;
        std::string account;
        uint32_t room;
    } cases[] = {
        {"password", "AUTHPWD_viewer", "secret", 0, 0, true, "viewer", 257},
        {"token", "AUTHTKN_phone", "a token", 0, 0, true, "phone", 1025},
        {"longest password", "AUTHPWD_viewer", std::string(256, 'p'), 0, 0, true, "viewer", 257},
        {"password filling its room", "AUTHPWD_viewer", std::string(257, 'p'), 0, 0, false, "", 257},
        {"longest token", "AUTHTKN_phone", std::string(1024, 't'), 0, 0, true, "phone", 1025},
        {"token filling its room", "AUTHTKN_phone", std::string(1025, 't'), 0, 0, false, "", 1025},
        {"empty password", "AUTHPWD_viewer", "", 0, 0, false, "", 257},
        {"empty password that may be", "AUTHPWD_viewer", "", 0, 1, true, "viewer", 257},
        {"empty token that may be", "AUTHTKN_phone", "", 0, 1, true, "phone", 1025},
        {"refused by the application", "AUTHPWD_viewer", "secret", -1, 0, false, "", 257},
        {"positive answer", "AUTHPWD_viewer", "secret", 3, 0, true, "viewer", 257},
        {"cloud login", "AUTHORV_viewer", "secret", 0, 0, false, "", 0},
        {"no prefix", "viewer", "secret", 0, 0, false, "", 0},
        {"account kept within its room", "AUTHPWD_" + longAccount, "secret", 0, 0, true,
         std::string(255, 'a'), 257},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        secret = c.secret;
        answer = c.answer;
        roomSeen = 0;
        conn->accept_empty_password = c.acceptEmpty;
        // Each case starts without an account, so one found afterwards was set by this call. The
        // pointer is cleared as it is freed, so the release in TearDown does not meet it again.
        qova_platform_free(std::exchange(conn->account_or_identity, nullptr));

        const uint32_t length = ask(c.identity);
        EXPECT_EQ(roomSeen, c.room);
        if (!c.accepted) {
            EXPECT_EQ(length, 0U);
            // A refused identity must leave no account behind, or the connection would name
            // someone who never proved the secret.
            EXPECT_EQ(conn->account_or_identity, nullptr);
            continue;
        }
        // The length is the full 32 for every accepted secret, the empty one included.
        ASSERT_EQ(length, 32U);
        EXPECT_EQ(key.substr(0, 32), keyOf(c.secret));
        EXPECT_EQ(key[32], '\0');
        ASSERT_NE(conn->account_or_identity, nullptr);
        EXPECT_EQ(conn->account_or_identity, c.account);
    }
}

TEST_F(ServerKeys, RefusesWithoutALookupOrRoomForTheKey) {
    secret = "secret";
    answer = 0;
    // One byte too few for the key gives 0, a refusal, and not a shortened key.
    EXPECT_EQ(ask("AUTHPWD_viewer", 31), 0U);
    EXPECT_EQ(ask("AUTHPWD_viewer", 32), 32U) << "the zero after the key needs no room";
    conn->serverPasswordAuthFn = nullptr;
    EXPECT_EQ(ask("AUTHPWD_viewer"), 0U);
}

}  // namespace
