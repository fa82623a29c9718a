// The DTLS credentials that the script tests present, and the one identity that their device knows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

namespace test {

/// The handshake has room for 128 identity bytes, of which RDT keeps the last for its terminator.
inline constexpr size_t kLongestIdentity = 127;
/// RDT's longest password, which it ends itself.
inline constexpr size_t kLongestPassword = 32;

struct Credentials {
    const char* name;
    std::string identity;
    std::string password;
};

/// An ordinary pair, and one that fills the room RDT gives each of its two texts.
inline const auto kCredentialRows = testing::Values(
    Credentials{"Short", "script", "correct horse"},
    Credentials{"Longest", std::string(kLongestIdentity, 'i'), std::string(kLongestPassword, 'p')});

inline void PrintTo(const Credentials& credentials, std::ostream* out) {
    *out << credentials.name;
}

inline std::string credentialsName(const testing::TestParamInfo<Credentials>& row) {
    return row.param.name;
}

/// The device's password callback, with the known Credentials as its argument: any other identity gets an
/// empty password, which fails the handshake.
inline void knownPassword(const char* identity, char* password, uint32_t room, const void* known) {
    const auto& credentials = *static_cast<const Credentials*>(known);
    if (credentials.identity == identity) std::strncpy(password, credentials.password.c_str(), room);
}

}  // namespace test
