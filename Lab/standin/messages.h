// What the master and the P2P servers share in reading and writing messages.
#pragma once

#include <string>

#include "packet.h"
#include "wire/fields.h"

namespace standin {

/// No receiver reads the direction of a server's packet.
template <class Body>
lab::Packet makeAnswer(MessageType type, const Body& body) {
    return lab::makePacket(type, pelx::Direction{}, body);
}

/// Every message about a device begins with its UID.
inline std::string uidOf(const lab::Packet& packet) {
    return packet.body.substr(0, PELX_UID_LENGTH);
}

/// The body, about the same device as the request.
template <class Body>
Body about(const lab::Packet& request, Body body = {}) {
    uidOf(request).copy(body.UID, sizeof body.UID);
    return body;
}

}  // namespace standin
