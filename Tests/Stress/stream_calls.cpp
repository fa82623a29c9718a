// The stress program's RDT calls: streams whose echo is checked byte for byte, and the calls on stream
// IDs that are live, ended or made up. The workers' threads.
#include "workers.h"

#include <cstring>
#include <string>
#include <vector>

#include "choices.h"
#include "pelx/rdt.h"
#include "plan.h"

namespace stress {

namespace {

/// Writes a piece of the stream and reads its echo, which must be the same bytes: false once it fails.
bool echoPiece(World& world, Activity& activity, std::mt19937& random, int32_t id, uint32_t seed,
               uint64_t& at) {
    std::vector<char> piece(static_cast<size_t>(uniform(random, 1, 8000)));
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = streamByte(seed, at + i);
    {
        // A write waits only above 4 MiB unacknowledged; a piece never comes near.
        const Timed call(activity, "RDT_Write", kQuick);
        if (RDT_Write(id, piece.data(), static_cast<int32_t>(piece.size())) !=
            static_cast<int32_t>(piece.size())) {
            return false;
        }
    }
    std::vector<char> echo(piece.size());
    for (size_t got = 0; got < echo.size();) {
        constexpr int32_t kReadMs = 3000;
        const Timed call(activity, "RDT_Read", milliseconds(kReadMs));
        const int32_t size =
            RDT_Read(id, echo.data() + got, static_cast<int32_t>(echo.size() - got), kReadMs);
        if (size <= 0) return false;
        if (std::memcmp(echo.data() + got, piece.data() + got, static_cast<size_t>(size)) != 0) {
            world.wrong("the stream's echo differs near byte " + std::to_string(at + got));
            return false;
        }
        got += static_cast<size_t>(size);
    }
    at += piece.size();
    world.streamBytes.fetch_add(piece.size(), std::memory_order_relaxed);
    return true;
}

void callOnStream(World& world, Activity& activity, std::mt19937& random) {
    const int32_t id = world.streams.pick(random);
    char buffer[256];
    const Timed call(activity, "an RDT call", kQuick);
    switch (uniform(random, 0, 6)) {
        case 0: {
            st_RDT_Status status{};
            RDT_Status_Check(id, orNull(random, &status));
            break;
        }
        case 1: {
            char* const into = orNull(random, buffer);
            const int32_t size = sizeFor(random, sizeof buffer);
            world.echoed.readUnlessHeld(id, [&] { RDT_Read(id, into, size, 0); });
            break;
        }
        case 2:
            RDT_Write(id, orNull(random, buffer), chance(random, 0.5) ? -1 : 0);
            break;
        case 3:
            RDT_Abort(id);
            break;
        case 4:
            RDT_Flush(id);
            break;
        case 5:
            RDT_Set_Max_SendBuffer_Size(id, uniform(random, -2, 100000));
            break;
        default:
            RDT_Create_Exit(world.sessions.pick(random), channelFor(random, kRdtChannel));
            break;
    }
    world.calls.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void streamBytes(World& world, Activity& activity, std::mt19937& random) {
    if (chance(random, 0.5)) {
        callOnStream(world, activity, random);
        pause(random, 20);
        return;
    }
    const int32_t timeout = uniform(random, 200, 2000);
    int32_t id = 0;
    {
        const Timed call(activity, "RDT_Create", milliseconds(timeout));
        id = RDT_Create(world.sessions.pick(random), timeout, channelFor(random, kRdtChannel));
    }
    if (id < 0) {
        pause(random, 50);
        return;
    }
    // Held before any call can find it in the pool, and before any byte of it is sent.
    world.echoed.hold(id);
    world.streams.put(id, random);
    const auto seed = static_cast<uint32_t>(random());
    uint64_t at = 0;
    for (int pieces = uniform(random, 1, 20); pieces > 0 && !world.ending; --pieces) {
        if (!echoPiece(world, activity, random, id, seed, at)) break;
    }
    world.echoed.release(id);
    // A graceful end waits for the peer: 5 s of silence at most, and 5 s more for the answer to the end.
    const Timed call(activity, "RDT_Destroy or RDT_Abort", 10s + kQuick);
    if (chance(random, 0.5)) {
        RDT_Destroy(id);
    } else {
        RDT_Abort(id);
    }
}

}  // namespace stress
