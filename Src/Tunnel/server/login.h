// The agent's login at the tunnel server: its message read and bounded, the application asked, and the
// verdict sent. On the session's thread, or on the thread that calls the server's listen.
#pragma once

#include <cstdint>

namespace pelx::tunnel {

/// The agent's login on the session's new stream: 0 when it passed, TUNNEL_ER_LOGIN_REJECTED, or the failure.
int32_t login(int32_t sid, int32_t rdtId);

}  // namespace pelx::tunnel
