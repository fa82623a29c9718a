// The live peer of the stress program: a device on the LAN that serves every session that comes, with AV
// on one channel, an echoing stream on another, the tunnel on a third and echoed datagrams on channel 0,
// until its parent ends it. Runs in a forked process, one thread a service of each session.
#pragma once

#include "channel.h"

namespace stress {

void serveAsDevice(lab::Channel& parent);

}  // namespace stress
