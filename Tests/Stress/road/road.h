// One trip along the main road, as a client: start the core, connect to the device, watch video, echo
// bytes through a stream and through the tunnel, and stop everything. The application's thread.
#pragma once

#include <cstdint>

namespace road {

enum Outcome : int {
    kComplete = 0,    ///< every step succeeded and every byte came back right
    kWrongBytes = 4,  ///< bytes arrived that were not those sent
    kBroken = 6,      ///< the program itself could not go on
    kRefused = 10,    ///< a step answered an error code, and the road stopped there
};

/// The tunnel maps this local port.
Outcome travel(uint16_t localPort);

}  // namespace road
