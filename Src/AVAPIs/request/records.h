// The record form of the requests and their answers: fixed little-endian records, each ahead of its
// variable part, and the converters between host and wire order. Any thread.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "pelx/av.h"
#include "pelx/export.h"

/// An identity is at most this many characters, so that it and its terminator fit AvIdentity.
inline constexpr uint32_t kIdentityTextMax = 119;
/// A token's description is at most this many characters.
inline constexpr uint32_t kDescriptionTextMax = 127;
/// Account and passwords of a password change are at most this many characters.
inline constexpr uint32_t kPasswordTextMax = 256;
/// A token handed out is at most this many characters.
inline constexpr uint32_t kTokenTextMax = 1024;
/// The length of a device's authentication key.
inline constexpr uint32_t kAuthKeyLength = 8;

inline constexpr uint32_t kTokenFieldSize = 128;

struct RequestIdentityArrayPacket {
    int32_t header_size;
};
static_assert(sizeof(RequestIdentityArrayPacket) == 4);

struct SendIdentityArrayPacket {
    int32_t header_size;
    int32_t body_size;
    int32_t status_code;
    int32_t identiy_size;
    int32_t count;
    int32_t error_code;
};
static_assert(sizeof(SendIdentityArrayPacket) == 24);
static_assert(sizeof(AvIdentity) == 124);

struct RequestTokenPacket {
    int32_t header_size;
    char identity[kTokenFieldSize];
    char identity_description[kTokenFieldSize];
    uint32_t token_buff_size;
};
static_assert(sizeof(RequestTokenPacket) == 264);

struct RequestTokenAck {
    uint32_t token_buff_size;
    int32_t status_code;
    int32_t error_code;
};
static_assert(sizeof(RequestTokenAck) == 12);

struct RequestDeleteTokenPacket {
    int32_t header_size;
    char identity[kTokenFieldSize];
};
static_assert(sizeof(RequestDeleteTokenPacket) == 132);

struct DeleteTokenAck {
    int32_t status_code;
    int32_t error_code;
};
static_assert(sizeof(DeleteTokenAck) == 8);

struct RequestAbilityPacket {
    int32_t header_size;
};
static_assert(sizeof(RequestAbilityPacket) == 4);

struct RequestAbilityAck {
    int32_t header_size;
    int32_t error_code;
    int32_t ability_size;
};
static_assert(sizeof(RequestAbilityAck) == 12);

struct RequestChangePasswordPacket {
    int32_t header_size;
    int32_t account_size;
    int32_t old_password_size;
    int32_t new_password_size;
};
static_assert(sizeof(RequestChangePasswordPacket) == 16);

struct RequestChangePasswordAck {
    int32_t header_size;
    int32_t error_code;
    int32_t new_pelx_authkey_size;
};
static_assert(sizeof(RequestChangePasswordAck) == 12);
/// The key and its terminator behind an accepted change.
inline constexpr uint32_t kAuthKeyFieldSize = kAuthKeyLength + 1;

struct RequestJsonPacket {
    int32_t header_size;
    int32_t json_size;
};
static_assert(sizeof(RequestJsonPacket) == 8);

struct RequestJsonAck {
    int32_t header_size;
    int32_t error_code;
    int32_t json_size;
};
static_assert(sizeof(RequestJsonAck) == 12);

struct RequestSetJSONPacket {
    int32_t header_size;
    int32_t json_size;
};
static_assert(sizeof(RequestSetJSONPacket) == 8);

struct RequestSetJSONAck {
    int32_t error_code;
};
static_assert(sizeof(RequestSetJSONAck) == 4);

PELX_BEGIN_EXPORTS

// Each converts its record's 32-bit fields between host and wire order in place; writers call it just
// before sending, readers just after receiving. On a little-endian host they change nothing.
void RequestIdentityArray_Swap(RequestIdentityArrayPacket* record);
void SendIdentityArray_Swap(SendIdentityArrayPacket* record);
void RequestToken_Swap(RequestTokenPacket* record);
void RequestDeleteToken_Swap(RequestDeleteTokenPacket* record);
void RequestAbility_Swap(RequestAbilityPacket* record);
void RequestChangePassword_Swap(RequestChangePasswordPacket* record);
void RequestTokenAck_Swap(RequestTokenAck* record);
void DeleteTokenAck_Swap(DeleteTokenAck* record);
void RequestAbilityAck_Swap(RequestAbilityAck* record);
void RequestChangePasswordAck_Swap(RequestChangePasswordAck* record);
void RequestJson_Swap(RequestJsonPacket* record);
void RequestJsonAck_Swap(RequestJsonAck* record);
void RequestSetJson_Swap(RequestSetJSONPacket* record);
void RequestSetJsonAck_Swap(RequestSetJSONAck* record);

PELX_END_EXPORTS

/// The record at the head of the body, in host order; false when the body is too short for it.
template <class Record>
bool readRecord(const uint8_t* body, uint32_t size, Record& record, void (*swap)(Record*)) {
    pelx::ByteReader reader(pelx::bytesAt(body, size));
    record = reader.read<Record>();
    if (!reader.ok()) return false;
    swap(&record);
    return true;
}
