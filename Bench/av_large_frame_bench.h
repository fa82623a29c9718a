// What a large video frame costs against the same bytes in smaller frames, between two hosts of one LAN.
#pragma once

#include "harness.h"

namespace bench {

/// The time for one frame of 16 MiB to reach the viewer, against sixteen frames of 1 MiB: the work a frame
/// takes is to grow with its size, not faster.
std::vector<Figure> avLargeFrame();

}  // namespace bench
