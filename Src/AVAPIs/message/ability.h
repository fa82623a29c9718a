// The op-code ability set that the two sides exchange at login: which op codes each understands. The two
// sets this side builds are constants; a connection keeps its own copy of each. Any thread.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "message/op_codes.h"
#include "pelx/export.h"

inline constexpr int32_t kAbilityWords = 4;

/// Op code n is supported when bit n % 32 of word n / 32 is set.
struct st_AVAbility {
    int32_t nUsedSize;  ///< Words in use; this side always builds 4.
    int32_t pOpCodeSupport[kAbilityWords];
};
static_assert(sizeof(st_AVAbility) == 20);

PELX_BEGIN_EXPORTS

/// The set of the oldest peers, assumed until a login says otherwise. 0, or -1 for a null set.
int32_t GetOpCodeSupportVer1(st_AVAbility* ability);

/// What this side understands. 0, or -1 for a null set.
int32_t GetOpCodeSupportCurrent(st_AVAbility* ability);

/// 0, or -1 for a null set or an op code whose word lies beyond the words in use.
int32_t AddOpCodeSupport(st_AVAbility* ability, AV_OP_CODE opCode);

/// 1 when the op code is supported, 0 when not (also beyond the words in use), -1 for a null set.
int32_t IsOpCodeSupported(const st_AVAbility* ability, AV_OP_CODE opCode);

/// Copies the words in use, at most four, and their count into wire order, which is the host's order
/// here. 0, or -1 for a null set.
int32_t OpCodeBigEndianExchange(const st_AVAbility* source, st_AVAbility* destination);

/// Prints the four words in hexadecimal, the highest first, on standard output: a debugging aid.
void DumpOpCodeSupport(const st_AVAbility* ability);

PELX_END_EXPORTS

namespace pelx::av {

/// A peer's set as it arrives: a count above four reads as four, a negative one as none, and the words
/// beyond the count as zero, so that nothing past the record is ever consulted.
st_AVAbility readAbility(ByteReader& reader);

}  // namespace pelx::av
