#include "message/ability.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int32_t kBitsPerWord = 32;

constexpr st_AVAbility setOf(std::initializer_list<uint8_t> opCodes) {
    st_AVAbility set{.nUsedSize = kAbilityWords, .pOpCodeSupport = {}};
    for (const uint8_t op : opCodes) {
        const auto bit = static_cast<uint32_t>(1) << (op % kBitsPerWord);
        set.pOpCodeSupport[op / kBitsPerWord] =
            static_cast<int32_t>(static_cast<uint32_t>(set.pOpCodeSupport[op / kBitsPerWord]) | bit);
    }
    return set;
}

constexpr st_AVAbility kVersion1 = setOf({
    OPCODE_AV_LOGIN,
    OPCODE_AV_LOGIN_RESP,
    OPCODE_VIDEO_DATA,
    OPCODE_AUDIO_DATA,
    OPCODE_AUDIO_DATA_RESEND,
    OPCODE_VIDEO_DATA_RESEND,
    OPCODE_VIDEO_DATA_REQUEST,
    OPCODE_VIDEO_DATA_OK,
    OPCODE_VIDEO_DATA_OK_ACK,
    OPCODE_VIDEO_DATA_LOST,
    OPCODE_AV_IOCTRL_INNER,
    OPCODE_AV_IOCTRL_INNER_ACK,
    OPCODE_AV_IOCTRL_USER,
    OPCODE_AV_IOCTRL_USER_ACK,
});

constexpr st_AVAbility kCurrent = setOf({
    OPCODE_AV_LOGIN,
    OPCODE_AV_LOGIN_RESP,
    OPCODE_VIDEO_DATA,
    OPCODE_AUDIO_DATA,
    OPCODE_AUDIO_DATA_RESEND,
    OPCODE_VIDEO_DATA_RESEND,
    OPCODE_VIDEO_DATA_REQUEST,
    OPCODE_VIDEO_DATA_OK,
    OPCODE_VIDEO_DATA_OK_ACK,
    OPCODE_VIDEO_DATA_LOST,
    OPCODE_AV_IOCTRL_INNER,
    OPCODE_AV_IOCTRL_INNER_ACK,
    OPCODE_AV_IOCTRL_USER,
    OPCODE_AV_IOCTRL_USER_ACK,
    OPCODE_AV_RESET_BUFFER,
    OPCODE_AV_RESET_BUFFER_ACK,
    OPCODE_AV_LOGIN_RESP_SERVER_ABILITY,
});

static_assert(kVersion1.pOpCodeSupport[0] == 0x000307FB && kVersion1.pOpCodeSupport[3] == 0x00030000);
static_assert(kCurrent.pOpCodeSupport[0] == 0x001F07FB && kCurrent.pOpCodeSupport[3] == 0x00030000);

/// The words of a set that may be read: its count, within the record.
int32_t wordsInUse(const st_AVAbility& ability) {
    return std::clamp(ability.nUsedSize, 0, kAbilityWords);
}

}  // namespace

int32_t GetOpCodeSupportVer1(st_AVAbility* ability) {
    if (ability == nullptr) return -1;
    *ability = kVersion1;
    return 0;
}

int32_t GetOpCodeSupportCurrent(st_AVAbility* ability) {
    if (ability == nullptr) return -1;
    *ability = kCurrent;
    return 0;
}

int32_t AddOpCodeSupport(st_AVAbility* ability, AV_OP_CODE opCode) {
    if (ability == nullptr || opCode / kBitsPerWord >= wordsInUse(*ability)) return -1;
    auto& word = ability->pOpCodeSupport[opCode / kBitsPerWord];
    word = static_cast<int32_t>(static_cast<uint32_t>(word) | (1U << (opCode % kBitsPerWord)));
    return 0;
}

int32_t IsOpCodeSupported(const st_AVAbility* ability, AV_OP_CODE opCode) {
    if (ability == nullptr) return -1;
    if (opCode / kBitsPerWord >= wordsInUse(*ability)) return 0;
    const auto word = static_cast<uint32_t>(ability->pOpCodeSupport[opCode / kBitsPerWord]);
    return (word >> (opCode % kBitsPerWord)) & 1U;
}

int32_t OpCodeBigEndianExchange(const st_AVAbility* source, st_AVAbility* destination) {
    if (source == nullptr || destination == nullptr) return -1;
    const int32_t words = wordsInUse(*source);
    std::copy_n(source->pOpCodeSupport, words, destination->pOpCodeSupport);
    destination->nUsedSize = source->nUsedSize;
    return 0;
}

void DumpOpCodeSupport(const st_AVAbility* ability) {
    if (ability == nullptr) return;
    const int32_t* words = ability->pOpCodeSupport;
    std::printf("%08X %08X %08X %08X\n", static_cast<uint32_t>(words[3]), static_cast<uint32_t>(words[2]),
                static_cast<uint32_t>(words[1]), static_cast<uint32_t>(words[0]));
}

namespace pelx::av {

st_AVAbility readAbility(ByteReader& reader) {
    const auto wire = reader.read<st_AVAbility>();
    st_AVAbility ability{.nUsedSize = wordsInUse(wire), .pOpCodeSupport = {}};
    std::copy_n(wire.pOpCodeSupport, ability.nUsedSize, ability.pOpCodeSupport);
    return ability;
}

}  // namespace pelx::av
