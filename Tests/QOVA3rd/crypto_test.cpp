/*
 * Checks the digest, Base64, XOR, AES, RSA and ECDH wrappers, mostly against published vectors and
 * otherwise by round trips. Small helpers turn hex, PEM and DER into strings and take over the
 * buffers that the calls allocate, so a test compares plain strings. The fixtures for AES, RSA and
 * ECDH hold keys and an output buffer, which lets one call's output feed the next. Refusals are
 * checked as closely as results: the return code, and often what is left in the output buffer.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

#include "QOVA3rdCompress.h"
#include "QOVA3rdEncrypt.h"
#include "allocation.h"
#include "openssl_handles.h"

namespace {

using std::string;
using Keys = pelx::Handle<QOVA_EC_KEYS, QOVA3rdECDHKeysFree>;
using PublicKey = pelx::Handle<QOVA_EC_PUBKEY, QOVA3rdECDHPubKeyFree>;

// Two digits make one byte, so "0a" becomes a single byte of value 10. An odd last digit would be
// read as a byte of its own.
string hex(const string& digits) {
    string bytes;
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

uint8_t* bytesIn(string& text) {
    return reinterpret_cast<uint8_t*>(text.data());
}

string encode(const string& data) {
    char* text = nullptr;
    const int32_t length = QOVA3rdBase64Encode(data.data(), data.size(), &text);
    // The block takes over the buffer once the call has set the pointer. The returned string is
    // copied from it before the block's destructor runs.
    const pelx::Block<char> owner(text);
    EXPECT_EQ(length, static_cast<int32_t>(strlen(text)));
    return text;
}

string decode(const string& text) {
    char* data = nullptr;
    const int32_t length = QOVA3rdBase64Decode(text.data(), text.size(), &data);
    const pelx::Block<char> owner(data);
    // A damaged text also has to give a buffer, with length 0, which sets it apart from the calls
    // that return an error code and leave the pointer null.
    EXPECT_NE(data, nullptr);
    // The explicit length keeps zero bytes inside the data.
    return string(data, length);
}

string pemOf(const pelx::KeyHandle& key, QOVA3rdKeyType type, const char* passphrase = nullptr) {
    const pelx::BioHandle bio(BIO_new(BIO_s_mem()));
    if (type == PUBLIC_KEY) {
        PEM_write_bio_PUBKEY(bio.get(), key.get());
    } else {
        // With no callback, OpenSSL takes the last argument as the passphrase, and a null cipher
        // writes the key unencrypted.
        PEM_write_bio_PrivateKey(bio.get(), key.get(), passphrase ? EVP_aes_128_cbc() : nullptr, nullptr, 0,
                                 nullptr, const_cast<char*>(passphrase));
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &text);
    // The text still belongs to the BIO, so it has to be copied before the handle frees it.
    return string(text, length);
}

pelx::KeyHandle newEcKey(const char* curve) {
    return pelx::KeyHandle(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
}

// Takes its argument by value because bytesIn needs a string it may write to. The handle is null
// when the DER is refused.
PublicKey publicKeyOf(string der) {
    return PublicKey(QOVA3rdECDHDecodePubKeyFromDER(bytesIn(der), der.size()));
}

// Turns a failed agreement into an empty string, so a test can compare success and failure in the
// same way.
string secretOf(const Keys& own, const PublicKey& peer) {
    uint8_t* secret = nullptr;
    const int32_t length = QOVA3rdECDHDecodeSecret(own.get(), peer.get(), &secret);
    const pelx::Block<uint8_t> owner(secret);
    return length > 0 ? string(secret, secret + length) : "";
}

// FIPS 180-2, appendix B.
TEST(Digest, Sha256GivesThePublishedDigests) {
    const std::pair<string, string> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [data, expected] : cases) {
        string digest(32, 0);
        EXPECT_EQ(QOVA3rdSHA256(data.data(), data.size(), digest.data(), 32), 0);
        EXPECT_EQ(digest, hex(expected));
    }
}

// RFC 2202, cases 2 and 6.
TEST(Digest, HmacSha1GivesThePublishedDigests) {
    // The second key has 80 bytes, more than SHA-1's block of 64, so HMAC has to hash it down
    // before use.
    const string cases[][3] = {
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    string digest(20, 0);
    for (const auto& [key, data, expected] : cases) {
        EXPECT_EQ(QOVA3rdSHA1HMAC(key.data(), key.size(), data.data(), data.size(), digest.data(), 20), 0);
        EXPECT_EQ(digest, hex(expected));
    }
    // Null pointers are accepted as long as their lengths are 0.
    EXPECT_EQ(QOVA3rdSHA1HMAC(nullptr, 0, nullptr, 0, digest.data(), 20), 0);
    EXPECT_EQ(digest, hex("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"));
}

TEST(Digest, LeavesAShortBufferUntouched) {
    // The dashes make a partial write visible. Sizes 31 and 19 are each one byte short of the
    // digest, 32 for SHA-256 and 20 for SHA-1.
    string digest(32, '-');
    EXPECT_EQ(QOVA3rdSHA256("abc", 3, digest.data(), 31), -1);
    EXPECT_EQ(QOVA3rdSHA1HMAC("key", 3, "abc", 3, digest.data(), 19), -1);
    EXPECT_EQ(digest, string(32, '-'));
}

TEST(Digest, RefusesNoBuffer) {
    EXPECT_EQ(QOVA3rdSHA256("abc", 3, nullptr, 32), -1);
    EXPECT_EQ(QOVA3rdSHA1HMAC("key", 3, "abc", 3, nullptr, 20), -1);
}

// RFC 4648, section 10; and a text longer than a line.
TEST(Base64, GivesThePublishedTextsAndReadsThemBack) {
    // In the last case three bytes of 0xff are 24 set bits, which split into four groups of value
    // 63, each written as '/'. So 3000 bytes give 4000 characters, with no line breaks among them.
    const std::pair<string, string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"foobar", "Zm9vYmFy"},
        {string(3000, '\xff'), string(4000, '/')},
    };
    for (const auto& [data, text] : cases) {
        EXPECT_EQ(encode(data), text);
        EXPECT_EQ(decode(text), data);
    }
}

TEST(Base64, DecodesNothingOfADamagedText) {
    // "Z===" carries 6 bits, too few for a byte; "Zg=v" and "Zg==Zm9v" go on after padding. The
    // long text is damaged near its end, so the part decoded before that must be dropped too.
    for (const string& text : {string("!!!!"), string("===="), string("Z==="), string("Zg=v"),
                               string("Zg==Zm9v"), string(4000, 'A') + "A*AA"}) {
        EXPECT_EQ(decode(text), "") << text;
    }
    char* data = nullptr;
    // Six characters are no multiple of four, and this is refused with a code instead of an empty
    // result.
    EXPECT_EQ(QOVA3rdBase64Decode("Zm9vYg", 6, &data), QOVA_ER_INVALID_ARG);
    // That many bytes would need 4294967295 / 3 * 4 = 5726623060 characters, more than 32 bits can
    // count. The refusal has to come before the data is read, since the pointer does not lead to
    // that much.
    EXPECT_EQ(QOVA3rdBase64Encode("", UINT32_MAX, &data), QOVA_ER_MEM_INSUFFICIENT);
    EXPECT_EQ(data, nullptr);
}

TEST(Xor, RepeatsItsKeyAndRefusesAnEmptyOne) {
    string data = "abcde";
    // The output is one byte shorter than the input. Data is both input and output here, so a
    // refused call that wrote something would spoil the result checked at the end.
    EXPECT_EQ(QOVA3rdXOR(data.data(), 5, " ", 1, data.data(), 4), -1);
    EXPECT_EQ(QOVA3rdXOR(data.data(), 5, "", 0, data.data(), 5), -1);
    // The key is a space and a zero byte, used in turn: 'a' ^ 0x20 gives 'A', 'b' ^ 0 stays 'b',
    // and the fifth byte meets the space again and becomes 'E'.
    EXPECT_EQ(QOVA3rdXOR(data.data(), 5, " \0", 2, data.data(), 5), 5);
    EXPECT_EQ(data, "AbCdE");
}

TEST(Compression, IsNotOffered) {
    EXPECT_EQ(QOVA3rd_Compress("a", 1, nullptr, nullptr), -10);
    EXPECT_EQ(QOVA3rd_Uncompress("a", 1, nullptr, nullptr), -10);
}

// NIST SP 800-38A, F.2.5.
struct AesCbc : testing::Test {
    const string key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const string iv = hex("000102030405060708090a0b0c0d0e0f");
    const string plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const string cipher = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
    string out = string(64, 0);

    // Encrypting and decrypting share one signature, so either fits the call parameter. The input
    // is a copy, which lets a test pass out as the input while the call writes to out. The length
    // stands apart from the input's size so that wrong lengths can be tried.
    int32_t run(decltype(&QOVA3rdAESEncrypt) call, string input, int32_t length,
                QOVA3rdAESType type = QOVA3rd_AES256_CBC) {
        return call(type, input.data(), length, key.data(), iv.data(), out.data());
    }
};

TEST_F(AesCbc, GivesThePublishedCiphertextAndABlockOfPadding) {
    // The padding adds a whole block when the input already fills its blocks: 32 + 16 = 48. In CBC
    // a later block does not change the earlier ones, so the first 32 bytes still equal the
    // published text.
    ASSERT_EQ(run(QOVA3rdAESEncrypt, plain, 32), 48);
    EXPECT_EQ(out.substr(0, 32), cipher);
    ASSERT_EQ(run(QOVA3rdAESDecrypt, out, 48), 32);
    EXPECT_EQ(out.substr(0, 32), plain);

    ASSERT_EQ(run(QOVA3rdAESEncrypt, "", 0), 16);
    EXPECT_EQ(run(QOVA3rdAESDecrypt, out, 16), 0);
}

TEST_F(AesCbc, RefusesBadPaddingLengthsAndTypes) {
    // This ciphertext was made without padding. It decrypts to a last byte of 0x51, which is 81
    // and no valid padding length from 1 to 16.
    EXPECT_EQ(run(QOVA3rdAESDecrypt, cipher, 32), -1);
    // A refusal must leave nothing in OpenSSL's error queue, where a later and unrelated call on
    // this thread could find it.
    EXPECT_EQ(ERR_peek_error(), 0u);
    for (const int32_t length : {-1, 0, 31}) EXPECT_EQ(run(QOVA3rdAESDecrypt, cipher, length), -1);
    // INT32_MAX is 15 over a multiple of 16, so one byte of padding would bring the result to
    // 2^31, past what an int32_t can return.
    for (const int32_t length : {-1, INT32_MAX}) EXPECT_EQ(run(QOVA3rdAESEncrypt, plain, length), -1);
    EXPECT_EQ(run(QOVA3rdAESEncrypt, plain, 32, QOVA3rd_AES128_GCM), -1);
    EXPECT_EQ(run(QOVA3rdAESDecrypt, cipher, 32, QOVA3rd_AES128_GCM), -1);
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test case 4.
struct AesGcm : testing::Test {
    const string key = hex("feffe9928665731c6d6a8f9467308308");
    const string iv = hex("cafebabefacedbaddecaf888");
    const string plain =
        hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    string aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    string sealed =
        hex("42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
            "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
            "5bc94fbc3221a5db94fae95ae7121a47");
    string out = string(76, 0);

    int32_t run(decltype(&QOVA3rdAESEncryptEx) call, string input, QOVA3rdAESType type = QOVA3rd_AES128_GCM) {
        return call(type, input.data(), input.size(), aad.data(), aad.size(), key.data(), iv.data(),
                    out.data());
    }
};

TEST_F(AesGcm, GivesThePublishedCiphertextAndTag) {
    EXPECT_EQ(run(QOVA3rdAESEncryptEx, plain), 76);
    EXPECT_EQ(out, sealed);
    EXPECT_EQ(run(QOVA3rdAESDecryptEx, sealed), 60);
    EXPECT_EQ(out.substr(0, 60), plain);
}

TEST_F(AesGcm, LeavesNothingOfAForgedMessage) {
    // Spoils in turn the ciphertext, the tag and the additional data, one bit at a time. The
    // second flip restores it, so each round tests a single change.
    for (char* changed : {&sealed.front(), &sealed.back(), &aad.back()}) {
        *changed ^= 1;
        EXPECT_EQ(run(QOVA3rdAESDecryptEx, sealed), -1);
        // The buffer began as zeros, so plaintext written before the tag was found wrong, and left
        // there, would show.
        EXPECT_EQ(out, string(76, 0));
        *changed ^= 1;
    }
}

TEST_F(AesGcm, RefusesATagAloneAndOtherTypes) {
    // An empty message seals to its 16-byte tag, but opening that tag alone is refused even though
    // it is genuine.
    ASSERT_EQ(run(QOVA3rdAESEncryptEx, ""), 16);
    EXPECT_EQ(run(QOVA3rdAESDecryptEx, out.substr(0, 16)), -1);
    EXPECT_EQ(run(QOVA3rdAESEncryptEx, plain, QOVA3rd_AES256_CBC), -1);
    EXPECT_EQ(run(QOVA3rdAESDecryptEx, sealed, QOVA3rd_AES256_CBC), -1);
}

// The key is declared before the PEM texts because members are initialised in that order. The
// texts are indexed by key type, so their order has to follow the values of PRIVATE_KEY and
// PUBLIC_KEY.
struct Rsa : testing::Test {
    const pelx::KeyHandle key{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})};
    const string pem[2] = {pemOf(key, PRIVATE_KEY), pemOf(key, PUBLIC_KEY)};
    const string plain = string(300, 'm');
    string out = string(512, '-');
};

TEST_F(Rsa, EitherKeyUndoesTheOtherInBlocksFilledWithZeros) {
    for (const auto& [first, second] :
         {std::pair(PUBLIC_KEY, PRIVATE_KEY), std::pair(PRIVATE_KEY, PUBLIC_KEY)}) {
        EXPECT_EQ(QOVA3rdRSABlockSize(pem[first].c_str(), first), 256);
        // 2048 bits make blocks of 256 bytes, so 300 bytes take two: 256, then 44 with 212 zeros.
        // Unpadded RSA needs each block to be a number below the modulus, which holds here because
        // 'm' leaves the top bit clear.
        ASSERT_EQ(QOVA3rdRSAEncrypt(pem[first].c_str(), first, plain.data(), 300, out.data(), 512), 512);
        EXPECT_NE(out.substr(0, 300), plain);
        // Decrypts in place. The result counts the zeros as well, so the caller has to remember
        // the original length of 300.
        ASSERT_EQ(QOVA3rdRSADecrypt(pem[second].c_str(), second, out.data(), 512, out.data(), 512), 512);
        EXPECT_EQ(out, plain + string(212, 0));
    }
}

TEST_F(Rsa, RefusesShortBuffersLargeBlocksAndUnusableKeys) {
    const char* publicPem = pem[PUBLIC_KEY].c_str();
    EXPECT_EQ(QOVA3rdRSAEncrypt(publicPem, PUBLIC_KEY, plain.data(), 300, out.data(), 511), -1);
    // Rounded up to whole blocks, this length becomes 2^32, which would wrap to 0 in 32 bits and
    // seem to fit the buffer.
    EXPECT_EQ(QOVA3rdRSAEncrypt(publicPem, PUBLIC_KEY, plain.data(), UINT32_MAX, out.data(), 512), -1);
    // A block of 0xff bytes is a number above the 2048-bit modulus.
    EXPECT_EQ(QOVA3rdRSAEncrypt(publicPem, PUBLIC_KEY, string(256, '\xff').data(), 256, out.data(), 512), -1);
    // Besides text that is no key, these are a public key where a private one is asked for, a key
    // locked with a passphrase, and a key that is not RSA.
    for (const string& text : {string("no key"), pem[PUBLIC_KEY], pemOf(key, PRIVATE_KEY, "passphrase"),
                               pemOf(newEcKey("P-256"), PRIVATE_KEY)}) {
        EXPECT_EQ(QOVA3rdRSABlockSize(text.c_str(), PRIVATE_KEY), -1);
        EXPECT_EQ(QOVA3rdRSADecrypt(text.c_str(), PRIVATE_KEY, plain.data(), 300, out.data(), 512), -1);
    }
}

// RFC 5903, section 8.1.
struct Ecdh : testing::Test {
    // Wraps DER in PEM lines. The encoder adds no line breaks, so the body is one line, 124
    // characters for the 91-byte public key.
    static string armour(const string& label, const string& der) {
        return "-----BEGIN " + label + "-----\n" + encode(der) + "\n-----END " + label + "-----\n";
    }

    const string ownDer =
        hex("30310201010420"
            "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433"
            "a00a06082a8648ce3d030107");
    string peerDer =
        hex("3059301306072a8648ce3d020106082a8648ce3d03010703420004"
            "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
            "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab");
    string der = string(QOVA3rd_ECDH_DER_SIZE, 0);
};

TEST_F(Ecdh, GivesThePublishedSecret) {
    const Keys own(QOVA3rdECDHDecodePrivKeyFromPEM(armour("EC PRIVATE KEY", ownDer).c_str()));
    // The comparison after this covers the whole string, so the buffer size constant has to equal
    // the 91 bytes written.
    EXPECT_EQ(QOVA3rdECDHPubKeyPEM2DER(armour("PUBLIC KEY", peerDer).c_str(), bytesIn(der)), 91);
    EXPECT_EQ(der, peerDer);
    EXPECT_EQ(secretOf(own, publicKeyOf(der)),
              hex("d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"));
}

TEST_F(Ecdh, FreshPairsAgreeThroughEitherKindOfBuffer) {
    const Keys device(QOVA3rdECDHCreateKeyPair());
    const Keys client(QOVA3rdECDHCreateKeyPair());
    uint8_t* given = bytesIn(der);
    // A pointer that is already set names the caller's buffer, and it comes back unmoved. A null
    // pointer, as for the client below, makes the call allocate a buffer that the caller releases
    // with OPENSSL_free.
    ASSERT_EQ(QOVA3rdECDHEncodePubKeyDER(device.get(), &given), 91);
    EXPECT_EQ(given, bytesIn(der));
    uint8_t* made = nullptr;
    ASSERT_EQ(QOVA3rdECDHEncodePubKeyDER(client.get(), &made), 91);
    const string clientDer(made, made + 91);
    OPENSSL_free(made);

    EXPECT_NE(der, clientDer);
    const string secret = secretOf(client, publicKeyOf(der));
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secretOf(device, publicKeyOf(clientDer)), secret);

    // On failure the pointer is nulled even if it named the caller's buffer. The string still owns
    // those bytes.
    EXPECT_EQ(QOVA3rdECDHEncodePubKeyDER(nullptr, &given), -1);
    EXPECT_EQ(given, nullptr);
}

TEST_F(Ecdh, RefusesOtherCurvesAndDamagedKeys) {
    // The secp256k1 curve has 256-bit coordinates like P-256, so a check of the key size alone
    // would let it through.
    for (const char* curve : {"P-521", "secp256k1"}) {
        const pelx::KeyHandle key = newEcKey(curve);
        EXPECT_EQ(QOVA3rdECDHPubKeyPEM2DER(pemOf(key, PUBLIC_KEY).c_str(), bytesIn(der)), -1);
        EXPECT_EQ(QOVA3rdECDHDecodePrivKeyFromPEM(pemOf(key, PRIVATE_KEY).c_str()), nullptr);
    }
    EXPECT_EQ(QOVA3rdECDHDecodePrivKeyFromPEM("no key"), nullptr);
    EXPECT_EQ(publicKeyOf(peerDer.substr(0, 90)), nullptr);
    peerDer.back() ^= 1;
    EXPECT_EQ(publicKeyOf(peerDer), nullptr) << "a point off the curve";
    const PublicKey infinity = publicKeyOf(hex("3019301306072a8648ce3d020106082a8648ce3d03010703020000"));
    // Whether or not the point at infinity decodes to a key, no secret may come of it.
    EXPECT_EQ(secretOf(Keys(QOVA3rdECDHCreateKeyPair()), infinity), "");
}

TEST_F(Ecdh, AKeyThatSpellsOutItsCurveStillFitsTheBuffer) {
    const pelx::KeyHandle key = newEcKey("P-256");
    EVP_PKEY_set_utf8_string_param(key.get(), OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT);
    // With its curve parameters written out, the key's own encoding is longer than 91 bytes and
    // would overrun the buffer. The conversion therefore has to give the short form, which names
    // the curve.
    ASSERT_GT(i2d_PUBKEY(key.get(), nullptr), 91);
    EXPECT_EQ(QOVA3rdECDHPubKeyPEM2DER(pemOf(key, PUBLIC_KEY).c_str(), bytesIn(der)), 91);
}

}  // namespace
