// What an application does to be a device or a client, with a UID and key that suit most occasions.
//
//     const lab::Core core;                        const lab::Core core;
//     lab::goOnline();                             const int32_t sid = lab::connectTo();
//     const int32_t sid = lab::acceptClient();
//
// Functions that answer a code pass on the library's. The others throw when a step fails.
#pragma once

#include <cstdint>

#include "pelx/core.h"

namespace lab {

inline constexpr char kUid[] = "LABCAMERA00000000001";
inline constexpr char kKey[] = "Key12345";

/// What a device logs in with, and a client asks for. Without a key, the calls that take none are used.
struct Identity {
    const char* uid = kUid;
    const char* key = kKey;
};

/// The connection core runs for as long as this lives, unless it is stopped earlier.
class Core {
public:
    explicit Core(uint16_t port = 0);
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() { PELX_DeInitialize(); }
};

int32_t logIn(const Identity& device = {});

/// A device refuses clients until its first listen. This is one that does not wait.
void startListening();

/// Logs in at the servers and starts listening.
void goOnline(const Identity& device = {});

/// The same where the masters' name does not resolve: the login fails at once, and the LAN is left.
void goOnLan(const Identity& device = {});

/// The SID of the next client, or a code after half of kPatience.
int32_t acceptClient();

/// With this key, and a time-out of half of kPatience.
PELXConnectInput connectInput(const char* key = kKey);

/// Reserves a SID and connects into it: the SID, or a code.
int32_t connectTo(const Identity& device = {});

st_SInfoEx sessionInfo(int32_t sid);

/// Passes on a result of the library that is not negative.
int32_t succeeded(int32_t result, const char* step);

}  // namespace lab
