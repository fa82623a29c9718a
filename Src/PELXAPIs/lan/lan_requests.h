// What a client sends to the devices on its own network: the find of a search, the precheck and the connect
// request of a connect, and the punch-to that the oldest devices need. Any thread may send, under any of the
// core's locks. A failed send is not reported, since every request is repeated.
#pragma once

#include "session/session_record.h"
#include "wire/lan_messages.h"

namespace pelx {

/// The slots, from 1, over which devices spread their answers to a search.
inline constexpr uint32_t kAnswerSlots = 15;

/// The key of a client that has none.
inline constexpr char kNoKey[] = "58214763";

struct SearchRequest {
    LanRequest kind = kLanFind;
    bool searchAll = false;  ///< Set by the search calls; devices do not read it.
    const char* uid = nullptr;
    const ClientRandomID* id = nullptr;
    uint32_t slot = 0;  ///< Of the devices that are to answer a find; 0 for all.
    uint16_t pelxPort = 0;
    const char* key = nullptr;
    const pelx_ip_addr* to = nullptr;  ///< Null to broadcast.
};

/// The find for one cycle of a search: every sixteenth asks all devices, and the others one slot each.
inline SearchRequest findForCycle(uint32_t cycle, uint16_t pelxPort = 0) {
    return {.searchAll = true, .slot = cycle % (kAnswerSlots + 1), .pelxPort = pelxPort};
}

// The caller of these two holds gSessionLock.

/// Asks on every local network whether the session's device will take it.
void sendLanPrecheck(const SESSION_INFO& session);

/// Has the device that accepted the precheck open the session.
void sendLanConnect(const SESSION_INFO& session, const pelx_ip_addr& device);

}  // namespace pelx

PELX_BEGIN_EXPORTS

void _PELX_Send_Search(const pelx::SearchRequest& request);

/// Asks a device to knock at the target, unless that is the device itself.
void _PELX_Send_Punch_To(const pelx_ip_addr& device, const char* uid, const sockaddr_in& target);

PELX_END_EXPORTS
