// Host and wire order of the request records. The wire is little-endian; a big-endian host turns every
// 32-bit field round, which is all that these records hold besides texts. Any thread.
#include "request/records.h"

#include <bit>

namespace {

template <class Field>
void toWire(Field& field) {
    static_assert(sizeof(Field) == 4);
    if constexpr (std::endian::native == std::endian::big) {
        field = static_cast<Field>(__builtin_bswap32(static_cast<uint32_t>(field)));
    }
}

template <class... Fields>
void swapAll(Fields&... fields) {
    (toWire(fields), ...);
}

}  // namespace

void RequestIdentityArray_Swap(RequestIdentityArrayPacket* r) {
    swapAll(r->header_size);
}

void SendIdentityArray_Swap(SendIdentityArrayPacket* r) {
    swapAll(r->header_size, r->body_size, r->status_code, r->identiy_size, r->count, r->error_code);
}

void RequestToken_Swap(RequestTokenPacket* r) {
    swapAll(r->header_size, r->token_buff_size);
}

void RequestDeleteToken_Swap(RequestDeleteTokenPacket* r) {
    swapAll(r->header_size);
}

void RequestAbility_Swap(RequestAbilityPacket* r) {
    swapAll(r->header_size);
}

void RequestChangePassword_Swap(RequestChangePasswordPacket* r) {
    swapAll(r->header_size, r->account_size, r->old_password_size, r->new_password_size);
}

void RequestTokenAck_Swap(RequestTokenAck* r) {
    swapAll(r->token_buff_size, r->status_code, r->error_code);
}

void DeleteTokenAck_Swap(DeleteTokenAck* r) {
    swapAll(r->status_code, r->error_code);
}

void RequestAbilityAck_Swap(RequestAbilityAck* r) {
    swapAll(r->header_size, r->error_code, r->ability_size);
}

void RequestChangePasswordAck_Swap(RequestChangePasswordAck* r) {
    swapAll(r->header_size, r->error_code, r->new_pelx_authkey_size);
}

void RequestJson_Swap(RequestJsonPacket* r) {
    swapAll(r->header_size, r->json_size);
}

void RequestJsonAck_Swap(RequestJsonAck* r) {
    swapAll(r->header_size, r->error_code, r->json_size);
}

void RequestSetJson_Swap(RequestSetJSONPacket* r) {
    swapAll(r->header_size, r->json_size);
}

void RequestSetJsonAck_Swap(RequestSetJSONAck* r) {
    swapAll(r->error_code);
}
