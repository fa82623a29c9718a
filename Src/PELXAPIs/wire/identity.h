// The names that peers go by: a device's UID and key, and the random ID by which both ends know a
// session. A UID or key from the wire has no terminator, and nothing here reads past its length.
#pragma once

#include <cstdint>

#include "pelx/core/types.h"

/// The names count bits, whatever they say.
enum ClientRandomIDVersion : uint32_t { RANDOM_ID_64_BYTES, RANDOM_ID_16_BYTES };

struct ClientRandomID {
    uint32_t nRandomID = 0;
    uint32_t nPartialMACAddr = 0;
    ClientRandomIDVersion eVersion = RANDOM_ID_64_BYTES;

    bool isLong() const { return eVersion == RANDOM_ID_64_BYTES; }
};
using ClientRandomID_s = ClientRandomID;

PELX_BEGIN_EXPORTS

void RandomIDValueUpdate(ClientRandomID* id, ClientRandomIDVersion version, uint32_t randomID,
                         uint32_t partialMAC);
bool RandomIDCompare(const ClientRandomID& a, const ClientRandomID& b);

/// A number from 1 to 65534.
uint16_t GenShortRandomID();

/// 0 for the same UID, else -1.
int32_t Check_ID_TheSame(const char* a, const char* b);

bool IsUIDFormatValid(const char* uid);
bool PELXCheckAuthKeyIsValid(const char* key);

PELX_END_EXPORTS

namespace pelx {

/// The ID in a message body that has the fields ClientRandomID and PartialMACAddr.
template <class Body>
ClientRandomID longRandomId(const Body& body) {
    return {body.ClientRandomID, body.PartialMACAddr, RANDOM_ID_64_BYTES};
}

/// The form that older peers know.
inline ClientRandomID shortRandomId(uint32_t randomId) {
    ClientRandomID id;
    RandomIDValueUpdate(&id, RANDOM_ID_16_BYTES, randomId, 0);
    return id;
}

inline bool sameUid(const char* a, const char* b) {
    return Check_ID_TheSame(a, b) == 0;
}

/// Takes as long for a key that is nearly right as for any other.
bool sameKey(const char* a, const char* b);

/// Only ASCII letters change, whatever the locale and the signedness of char.
char upperCase(char c);

/// Stores a valid UID in upper case, with its terminator.
void storeUid(char* to, const char* uid);

}  // namespace pelx
