/*
 * Digests, Base64, ciphers and key agreement.
 *
 * These functions need no initialisation, keep no state and never wait; any thread may call them.
 */
#ifndef PELX_CRYPTO_H
#define PELX_CRYPTO_H

#include <stdint.h>

#include "pelx/common.h"

enum {
    QOVA3rd_ER_FAILED = -1 /**< Any failure that has no code of its own. The log says more. */
};

/** Sizes in bytes. */
enum {
    QOVA3rd_SHA256_SIZE = 32,
    QOVA3rd_SHA1_SIZE = 20,
    QOVA3rd_AES_OVERHEAD = 16, /**< The most that encryption adds: a block of padding, or the tag. */
    QOVA3rd_ECDH_DER_SIZE = 91 /**< The longest DER form of a public key that is written. */
};

/** An AES cipher and mode. */
typedef enum QOVA3rdAESType PELX_ENUM_BASE {
    QOVA3rd_AES256_CBC = 0, /**< A 32-byte key, a 16-byte IV and PKCS#7 padding. */
    QOVA3rd_AES128_GCM = 1  /**< A 16-byte key, a 12-byte IV and a 16-byte tag. */
} QOVA3rdAESType;

/** Which half of an RSA key pair a PEM text holds. */
typedef enum QOVA3rdKeyType PELX_ENUM_BASE {
    PRIVATE_KEY = 0, /**< PKCS#1 or PKCS#8, without a passphrase. */
    PUBLIC_KEY = 1   /**< SubjectPublicKeyInfo ("BEGIN PUBLIC KEY"). */
} QOVA3rdKeyType;

/** One's own P-256 key pair. Freed with QOVA3rdECDHKeysFree. */
typedef struct ec_keys_t QOVA_EC_KEYS;

/** A peer's P-256 public key. Freed with QOVA3rdECDHPubKeyFree. */
typedef struct ec_pubkey_t QOVA_EC_PUBKEY;

PELX_BEGIN_EXPORTS

/** Frees a buffer that one of the functions below made. NULL is allowed. */
void qova_platform_free(void* block);

/** Writes the SHA-256 digest. Returns 0, or -1 for no `result` or a `resultSize` below QOVA3rd_SHA256_SIZE.
 */
int32_t QOVA3rdSHA256(const void* data, uint32_t length, void* result, uint32_t resultSize);

/** Writes the HMAC-SHA1. Returns 0, or -1 for no `result` or a `resultSize` below QOVA3rd_SHA1_SIZE. */
int32_t QOVA3rdSHA1HMAC(const void* key, uint32_t keyLength, const void* data, uint32_t length, void* result,
                        uint32_t resultSize);

/**
 * Makes a terminated Base64 text without line breaks, which the caller frees with qova_platform_free.
 * Returns its length, or QOVA_ER_MEM_INSUFFICIENT.
 */
int32_t QOVA3rdBase64Encode(const void* data, uint32_t length, char** text);

/**
 * Decodes Base64 without line breaks into a new buffer of length * 3 / 4 bytes, with no terminator.
 *
 * Returns the number of bytes, which is 0 for a text that is not Base64; the caller frees the buffer with
 * qova_platform_free then too. No buffer is made with QOVA_ER_INVALID_ARG (the length is no multiple
 * of 4) or QOVA_ER_MEM_INSUFFICIENT.
 */
int32_t QOVA3rdBase64Decode(const char* text, uint32_t length, char** data);

/**
 * Encrypts with QOVA3rd_AES256_CBC into a buffer of `length` + QOVA3rd_AES_OVERHEAD bytes.
 * Returns the length of the ciphertext, or -1, also for another type.
 */
int32_t QOVA3rdAESEncrypt(QOVA3rdAESType type, const void* plaintext, int32_t length, const void* key,
                          const void* iv, void* ciphertext);

/**
 * Decrypts with QOVA3rd_AES256_CBC into a buffer of `length` + QOVA3rd_AES_OVERHEAD bytes.
 * Returns the length of the plaintext, or -1, also for another type or bad padding.
 */
int32_t QOVA3rdAESDecrypt(QOVA3rdAESType type, const void* ciphertext, int32_t length, const void* key,
                          const void* iv, void* plaintext);

/**
 * Encrypts with QOVA3rd_AES128_GCM into a buffer of `length` + QOVA3rd_AES_OVERHEAD bytes, and appends
 * the tag, which also covers `aad`. Never use an IV twice with one key.
 * Returns the length of ciphertext and tag, or -1, also for another type.
 */
int32_t QOVA3rdAESEncryptEx(QOVA3rdAESType type, const void* plaintext, int32_t length, const void* aad,
                            int32_t aadLength, const void* key, const void* iv, void* ciphertext);

/**
 * Decrypts a QOVA3rd_AES128_GCM ciphertext of at least one byte, followed by its tag, into a buffer of
 * `length` bytes. Returns the length of the plaintext, or -1, also for another type or a wrong tag;
 * nothing of a forged message is left in the buffer.
 */
int32_t QOVA3rdAESDecryptEx(QOVA3rdAESType type, const void* ciphertext, int32_t length, const void* aad,
                            int32_t aadLength, const void* key, const void* iv, void* plaintext);

/** Returns the block size of an RSA key in bytes, or -1 when the key cannot be read. */
int32_t QOVA3rdRSABlockSize(const char* pem, QOVA3rdKeyType keyType);

/**
 * Raw RSA, block by block; the last block is filled up with zeros. It adds no padding scheme, so it is
 * only as safe as the one that the caller applies.
 *
 * Returns the length of the output, a whole number of blocks; or -1 when the key cannot be read, the
 * output does not fit, or a block read as a big-endian number is not below the modulus.
 */
int32_t QOVA3rdRSAEncrypt(const char* pem, QOVA3rdKeyType keyType, const void* input, uint32_t length,
                          void* output, uint32_t outputSize);

/** Undoes QOVA3rdRSAEncrypt, given the other half of the key pair. The results are the same. */
int32_t QOVA3rdRSADecrypt(const char* pem, QOVA3rdKeyType keyType, const void* input, uint32_t length,
                          void* output, uint32_t outputSize);

/**
 * Writes the data XOR the repeated key; `result` may be `data`.
 * Returns `length`, or -1 when the key is empty or `resultSize` is below `length`.
 */
int32_t QOVA3rdXOR(const void* data, uint32_t length, const void* key, uint32_t keyLength, void* result,
                   uint32_t resultSize);

/** Makes a fresh key pair, or returns NULL. */
QOVA_EC_KEYS* QOVA3rdECDHCreateKeyPair(void);

/** Reads a P-256 private key in PEM without a passphrase, or returns NULL. */
QOVA_EC_KEYS* QOVA3rdECDHDecodePrivKeyFromPEM(const char* pem);

/**
 * Writes the public key in DER (SubjectPublicKeyInfo) to `*der`, a buffer of QOVA3rd_ECDH_DER_SIZE bytes.
 * When `*der` is NULL it receives a new buffer, which the caller frees with OPENSSL_free.
 * Returns the length, or -1 with `*der` set to NULL.
 */
int32_t QOVA3rdECDHEncodePubKeyDER(const QOVA_EC_KEYS* keys, uint8_t** der);

/** Reads a P-256 public key in DER, or returns NULL. */
QOVA_EC_PUBKEY* QOVA3rdECDHDecodePubKeyFromDER(const uint8_t* der, int32_t length);

/**
 * Writes the DER form of a P-256 public key in PEM to a buffer of QOVA3rd_ECDH_DER_SIZE bytes.
 * Returns its length, or -1.
 */
int32_t QOVA3rdECDHPubKeyPEM2DER(const char* pem, uint8_t* der);

/**
 * Computes the raw shared secret into a new buffer, which the caller frees with qova_platform_free.
 * Hash it before using it as a key. Returns its length, 32, or -1.
 */
int32_t QOVA3rdECDHDecodeSecret(const QOVA_EC_KEYS* own, const QOVA_EC_PUBKEY* peer, uint8_t** secret);

/** Frees a key pair. NULL is allowed. */
void QOVA3rdECDHKeysFree(QOVA_EC_KEYS* keys);

/** Frees a public key. NULL is allowed. */
void QOVA3rdECDHPubKeyFree(QOVA_EC_PUBKEY* key);

PELX_END_EXPORTS

#endif
