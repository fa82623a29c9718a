// The AV login that the benchmarks make: over DTLS, with resend, under one account of their own. The calls
// block on the application's thread until the login ends.
#pragma once

#include <cstdint>

namespace bench {

/// Also the SRT passphrase, so that both protocols encrypt under the same secret.
inline constexpr char kBenchPassword[] = "bench-password";

/// The device's side: waits for the viewer's login on the session. The AV index, or the start's error.
int32_t acceptAvLogin(int32_t sid);

/// The viewer's side. The AV index, or the start's error.
int32_t logInToAv(int32_t sid);

}  // namespace bench
