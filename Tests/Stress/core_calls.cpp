// The stress program's calls of the core: connects and closes, and the session calls on live, stale and
// made-up SIDs, with the echo of channel 0 checked byte for byte. The workers' threads.
#include "workers.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "choices.h"
#include "node.h"
#include "pelx/schl.h"
#include "plan.h"

namespace stress {

namespace {

constexpr char kEchoMark[4] = {'e', 'c', 'h', 'o'};
constexpr int32_t kEchoHead = 12;

void checkEcho(World& world, const char* datagram, int32_t size) {
    // An echo begins with a mark, then names its stream and place, and the rest follows from them. Other
    // datagrams come on channel 0 too: those of a module that a worker started there.
    if (size < kEchoHead || std::memcmp(datagram, kEchoMark, sizeof kEchoMark) != 0) return;
    uint32_t seed = 0, at = 0;
    std::memcpy(&seed, datagram + 4, 4);
    std::memcpy(&at, datagram + 8, 4);
    for (int32_t i = kEchoHead; i < size; ++i) {
        if (datagram[i] != streamByte(seed, at + static_cast<uint64_t>(i))) {
            world.wrong("an echoed datagram differs at byte " + std::to_string(i));
            return;
        }
    }
    world.datagrams.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void connectAndClose(World& world, Activity& activity, std::mt19937& random) {
    int open = 0;
    for (size_t slot = 0; slot < Pool::kSize; ++slot)
        open += PELX_Check_Session_Status(world.sessions.at(slot)) == 0;
    if (chance(random, 0.6) && open < kMostSessions) {
        int32_t sid = 0;
        {
            const Timed call(activity, "PELX_Get_SessionID", kQuick);
            sid = PELX_Get_SessionID();
        }
        if (sid < 0) return;
        PELXConnectInput input{.cb = sizeof input, .timeout = kConnectSec};
        std::string_view(lab::kKey).copy(input.auth_key, sizeof input.auth_key);
        const Timed call(activity, "PELX_Connect_ByUIDEx", milliseconds(kConnectSec * 1000));
        if (PELX_Connect_ByUIDEx(lab::kUid, sid, &input) >= 0) {
            world.sessions.put(sid, random);
        }
    } else if (chance(random, 0.3)) {
        const int32_t sid = world.sessions.pick(random);
        const Timed call(activity, "PELX_Session_Close", kQuick);
        PELX_Session_Close(sid);
    } else {
        const Timed call(activity, "PELX_Connect_Stop_BySID", kQuick);
        PELX_Connect_Stop_BySID(world.sessions.pick(random));
    }
    pause(random, 300);
}

void callTheCore(World& world, Activity& activity, std::mt19937& random) {
    const int32_t sid = world.sessions.pick(random);
    char datagram[PELX_MAX_PACKET_SIZE + 1];
    switch (uniform(random, 0, 11)) {
        case 0:
        case 1: {
            // Channel 0 of the device echoes: what comes back must be what went.
            const auto seed = static_cast<uint32_t>(random());
            const auto at = static_cast<uint32_t>(random() % 100000);
            std::memcpy(datagram, kEchoMark, sizeof kEchoMark);
            std::memcpy(datagram + 4, &seed, 4);
            std::memcpy(datagram + 8, &at, 4);
            for (int32_t i = kEchoHead; i < static_cast<int32_t>(sizeof datagram); ++i) {
                datagram[i] = streamByte(seed, at + static_cast<uint64_t>(i));
            }
            const Timed call(activity, "PELX_Session_Write", kQuick);
            PELX_Session_Write(sid, orNull(random, datagram),
                               sizeFor(random, static_cast<int32_t>(sizeof datagram)),
                               chance(random, 0.8) ? 0 : channelFor(random, 0));
            break;
        }
        case 2:
        case 3: {
            const auto timeout = static_cast<uint32_t>(uniform(random, 0, 100));
            char* buffer = orNull(random, datagram);
            const int32_t room = sizeFor(random, static_cast<int32_t>(sizeof datagram));
            const Timed call(activity, "PELX_Session_Read", milliseconds(timeout));
            const int32_t size = PELX_Session_Read(sid, buffer, room, timeout, 0);
            if (size > 0 && (buffer == nullptr || size > room || size > PELX_MAX_PACKET_SIZE)) {
                world.wrong("a read of " + std::to_string(room) + " bytes into " +
                            (buffer == nullptr ? "no buffer" : "a buffer") + " answers " +
                            std::to_string(size));
            } else if (size > 0) {
                checkEcho(world, datagram, size);
            }
            break;
        }
        case 4: {
            st_SInfoEx info{};
            const uint32_t sizes[] = {sizeof info, 92, 0, 1000};
            info.size = sizes[uniform(random, 0, 3)];
            const Timed call(activity, "PELX_Session_Check_Ex", kQuick);
            PELX_Session_Check_Ex(sid, orNull(random, &info));
            break;
        }
        case 5: {
            const uint8_t channel = channelFor(random, static_cast<uint8_t>(uniform(random, 4, 31)));
            const Timed call(activity, "PELX_Session_Channel_ON/OFF", kQuick);
            if (chance(random, 0.5)) {
                PELX_Session_Channel_ON(sid, channel);
            } else {
                PELX_Session_Channel_OFF(sid, channel);
            }
            break;
        }
        case 6: {
            const Timed call(activity, "PELX_Session_Get_Free_Channel", kQuick);
            PELX_Session_Get_Free_Channel(sid);
            break;
        }
        case 7: {
            const auto timeout = static_cast<uint32_t>(uniform(random, 0, 50));
            const Timed call(activity, "PELX_Session_Has_Data", milliseconds(timeout));
            PELX_Session_Has_Data(sid, channelFor(random, 0), timeout);
            break;
        }
        case 8: {
            const Timed call(activity, "PELX_Get_Remote_ProtocolVersion", kQuick);
            PELX_Get_Remote_ProtocolVersion(sid);
            PELX_Check_Session_Status(sid);
            break;
        }
        case 10: {
            st_LanSearchInfo2 found[4]{};
            const int32_t wait = uniform(random, -1, 120);
            const Timed call(activity, "PELX_Lan_Search2", milliseconds(std::max(wait, 0)));
            PELX_Lan_Search2(orNull(random, found), uniform(random, -1, 4), wait);
            break;
        }
        case 11: {
            // A secure channel on a session that may have gone, which is never connected.
            const Timed call(activity, "the secure channel's calls", kQuick);
            PELX_sCHL_CTX* context = nullptr;
            if (PELX_sCHL_CTX_new(PELX_sCHL_ROLE_CLIENT, &context) != 0) break;
            PELX_sCHL* channel = PELX_sCHL_new(context, sid, channelFor(random, 5));
            if (channel != nullptr) {
                PELX_sCHL_read(channel, datagram, sizeof datagram);
                PELX_sCHL_write(channel, datagram, sizeFor(random, static_cast<int32_t>(sizeof datagram)));
                PELX_sCHL_shutdown(channel);
                PELX_sCHL_free(channel);
            }
            PELX_sCHL_CTX_free(context);
            break;
        }
        default: {
            uint16_t number = 0;
            int8_t lost = 0;
            const Timed call(activity, "PELX_Session_Read_Check_Lost", kQuick);
            PELX_Session_Read_Check_Lost(sid, datagram, sizeof datagram, 0, orNull(random, &number),
                                         orNull(random, &lost), channelFor(random, 0));
            break;
        }
    }
    world.calls.fetch_add(1, std::memory_order_relaxed);
    pause(random, 5);
}

}  // namespace stress
