// A checked and descrambled packet as the message handlers get it, on the receive thread.
#pragma once

#include "TConnection.h"
#include "bytes.h"
#include "qova_sock.h"
#include "wire/address.h"
#include "wire/header.h"

namespace pelx {

/// Valid until the handler returns. The dispatcher has checked the sender, where the type has a rule for
/// that, and that the body is as long as the type's shortest form.
struct Received {
    PELX_HEADER header;
    Bytes body;
    pelx_ip_addr source;
    const char* ip;  ///< The source's address as text.
    TConnection* connection;
    e_SockMode mode;

    bool overTcp() const { return mode == TCP_V4; }
    uint16_t hostPort() const { return source.hostPort(); }
    bool senderTakesPartlyScrambled() const { return (header.Flag2 & kFlag2TakesPartlyScrambled) != 0; }

    /// Whether the body is as long as this form of it.
    template <class Body>
    bool holds() const {
        return body.size() >= sizeof(Body);
    }

    /// The body as a record. Fields that an older, shorter form lacks are zero.
    template <class Body>
    Body as() const {
        return ByteReader(body).readPadded<Body>();
    }
};

}  // namespace pelx
