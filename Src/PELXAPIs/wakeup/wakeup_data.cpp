// The packets and the pattern that a sleeping device's low-power module is given, already scrambled, and the
// records that carry them to the application. Made on the task thread at the end of a sleep registration.
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "core/running.h"
#include "core_internal.h"
#include "device/device_identity.h"
#include "device/register.h"
#include "pelx/crypto.h"
#include "qova_log.h"
#include "qova_platform.h"
#include "servers/server_lists.h"
#include "wakeup/wakeup.h"
#include "wire/device_messages.h"
#include "wire/identity.h"
#include "wire/scrambler.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_PELX, "PELXWakeUp"};

using namespace pelx;

constexpr size_t kSleepingPacketBytes = sizeof(PELX_HEADER) + sizeof(SLEEPING_DEVICE);
static_assert(kSleepingPacketBytes == 40);

/// A copy of the bytes in memory from the platform allocator, or null.
char* copyOf(const void* bytes, size_t size) {
    auto* copy = static_cast<char*>(qova_platform_malloc(static_cast<int32_t>(size)));
    if (copy != nullptr) std::memcpy(copy, bytes, size);
    return copy;
}

/// Scrambles a whole packet as a receiver expects it, marked as coming from a node that takes partly
/// scrambled packets: the whole of it, or its first bytes when its header says so.
void encodePELXData(char* destination, const char* source, size_t length) {
    if (destination != source) std::memcpy(destination, source, length);
    PELX_HEADER header{};
    std::memcpy(&header, destination, sizeof header);
    const bool partly = (header.Flag2 & kFlag2PartlyScrambled) != 0;
    header.Flag2 |= kFlag2TakesPartlyScrambled;
    std::memcpy(destination, &header, sizeof header);
    const auto size = static_cast<uint16_t>(length);
    const auto scrambled = partly ? static_cast<uint16_t>(std::min(length, kPartlyScrambledBytes)) : size;
    Luffy(destination, destination, size, scrambled, kCallerTag);
}

/// What the server sends to the low-power module to wake the device: it can be made only by whoever knows
/// the registration's random ID.
std::array<uint8_t, kWakeupPatternBytes> encodeWakeupPatternV3(const char* sleepingPacket) {
    std::array<uint8_t, kWakeupPatternBytes> pattern{};
    QOVA3rdSHA256(sleepingPacket + sizeof(PELX_HEADER), sizeof(SLEEPING_DEVICE), pattern.data(),
                  pattern.size());
    Luffy(pattern.data(), pattern.data(), pattern.size(), pattern.size(), kCallerTag);
    return pattern;
}

/// The prepared packets of one registration, scrambled.
struct Prepared {
    std::array<char, kSleepingPacketBytes> alive{};
    std::array<uint8_t, kWakeupPatternBytes> pattern{};
    char* login = nullptr;  ///< Ours, scrambled; null when none was made.
    size_t loginSize = 0;
};

bool prepare(const WakeupInfo& info, Prepared& prepared) {
    char* sleeping = nullptr;
    size_t size = 0;
    if (PELX_Get_SleepingDevicePacket(&sleeping, &size, &info, kCallerTag) != 0 || sleeping == nullptr) {
        return false;
    }
    encodePELXData(prepared.alive.data(), sleeping, size);
    if (info.wakeup_version == kWakeupVersion) prepared.pattern = encodeWakeupPatternV3(sleeping);
    qova_platform_free(sleeping);

    char* login = nullptr;
    if (PELX_Get_RegisterPacket(&login, &prepared.loginSize) == 0 && login != nullptr) {
        encodePELXData(login, login, prepared.loginSize);
        prepared.login = login;
    } else {
        prepared.loginSize = 0;
    }
    return true;
}

/// The record of one server, with buffers of its own; zero when one of them could not be had.
PELX_WakeUpDataEx newWakeupObj(const Prepared& prepared, const SleepServer& server, uint32_t version) {
    PELX_WakeUpDataEx record{};
    record.pszAlivePacket = copyOf(prepared.alive.data(), prepared.alive.size());
    record.pszWakeupPattern = copyOf(prepared.pattern.data(), prepared.pattern.size());
    if (prepared.loginSize != 0) record.pszLoginPacket = copyOf(prepared.login, prepared.loginSize);
    if (record.pszAlivePacket == nullptr) LOG_E("- pData->pszAlivePacket malloc fail!");
    if (record.pszWakeupPattern == nullptr) LOG_E("- pData->pszWakeupPattern malloc fail!");
    if (prepared.loginSize != 0 && record.pszLoginPacket == nullptr) {
        LOG_E("- pData->pszLoginPacket malloc fail!");
    }
    if (record.pszAlivePacket == nullptr || record.pszWakeupPattern == nullptr ||
        (prepared.loginSize != 0 && record.pszLoginPacket == nullptr)) {
        qova_platform_free(record.pszAlivePacket);
        qova_platform_free(record.pszWakeupPattern);
        qova_platform_free(record.pszLoginPacket);
        return {};
    }
    LOG_D("Wakeup pattern version[%d]", version);
    record.ulAliveAddr = server.addr;
    record.usAlivePort = server.port;
    record.nAlivePacketLength = prepared.alive.size();
    record.nAliveInterval = kAliveIntervalSec;
    record.nWakeupPatternLength = version == kWakeupVersion ? prepared.pattern.size() : 0;
    record.nLoginPacketLength = prepared.loginSize;
    return record;
}

}  // namespace

uint32_t PELX_Get_RandomID32(uint32_t tag) {
    if (tag != kCallerTag) return kForeignCaller;
    const uint32_t high = GenShortRandomID();
    return high * 65536U + GenShortRandomID();
}

int32_t PELX_Get_SleepingDevicePacket(char** packet, size_t* size, const WakeupInfo* info, uint32_t tag) {
    if (tag != kCallerTag) return static_cast<int32_t>(kForeignCaller);
    if (packet == nullptr || size == nullptr || info == nullptr) return PELX_ER_INVALID_ARG;
    const MessageType type =
        info->wakeup_version == kWakeupVersion ? MSG_SLEEPING_DEVICE3 : MSG_SLEEPING_DEVICE;
    PELX_HEADER header = makeHeader(type, kDeviceToServer);
    header.Length = sizeof(SLEEPING_DEVICE);
    SLEEPING_DEVICE body{.SerialNo = info->wakeup_randomID};
    std::memcpy(body.UID, deviceIdentity().uid, sizeof body.UID);

    std::array<char, kSleepingPacketBytes> bytes{};
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &body, sizeof body);
    *packet = copyOf(bytes.data(), bytes.size());
    *size = *packet != nullptr ? bytes.size() : 0;
    return *packet != nullptr ? PELX_ER_NoERROR : PELX_ER_MEM_INSUFFICIENT;
}

int32_t PELX_Get_RegisterPacket(char** packet, size_t* size) {
    if (packet == nullptr || size == nullptr) return PELX_ER_INVALID_ARG;
    if (!wakeUpLoginEnabled()) {
        LOG_D("[%s] PELX_ENABLE_WAKEUP_LOGIN", __func__);
        return PELX_ER_NOT_SUPPORT;
    }
    LOG_D("[%s] start", __func__);
    const DeviceIdentity identity = deviceIdentity();
    if (!identity.isDevice() || _SearchServerListIndex(identity.uid) < 0) {
        LOG_E("[%s] return PELX_ER_DID_NOT_LOGIN", __func__);
        return PELX_ER_DID_NOT_LOGIN;
    }
    std::array<uint8_t, kMaxPacketBytes> buffer{};
    DeviceRegisterTrack track;
    const int32_t length =
        _PELX_GenerateDeviceLoginMsg(buffer, device_auth_type, track, static_cast<uint32_t>(time(nullptr)));
    if (length <= 0) return PELX_ER_FAIL;
    *packet = copyOf(buffer.data(), static_cast<size_t>(length));
    if (*packet == nullptr) return PELX_ER_MEM_INSUFFICIENT;
    *size = static_cast<size_t>(length);
    LOG_D("[%s] register msg len=%d ,return PELX_ER_NoERROR", __func__, length);
    return PELX_ER_NoERROR;
}

namespace pelx {

PELX_WakeUpDataEx* makeWakeUpData(const WakeupInfo& info, const SleepServer* servers, size_t count) {
    auto* data = static_cast<PELX_WakeUpDataEx*>(
        qova_platform_calloc(static_cast<int32_t>(count), sizeof(PELX_WakeUpDataEx)));
    if (data == nullptr) {
        LOG_E("- pData malloc fail!");
        return nullptr;
    }
    Prepared prepared;
    if (prepare(info, prepared)) {
        for (size_t index = 0; index < count; ++index) {
            data[index] = newWakeupObj(prepared, servers[index], info.wakeup_version);
        }
    }
    qova_platform_free(prepared.login);
    return data;
}

void freeWakeUpData(PELX_WakeUpDataEx* data, size_t count) {
    if (data == nullptr) return;
    for (size_t index = 0; index < count; ++index) {
        qova_platform_free(data[index].pszAlivePacket);
        qova_platform_free(data[index].pszWakeupPattern);
        qova_platform_free(data[index].pszLoginPacket);
    }
    qova_platform_free(data);
}

}  // namespace pelx
