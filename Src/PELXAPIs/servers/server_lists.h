// The P2P servers of each device group, as the masters named them, with what the device's login knows about
// each. Any thread may call; every function takes gVPGServerListLock.
#pragma once

#include <sys/time.h>

#include <span>

#include "sync.h"
#include "wire/address.h"
#include "wire/server_messages.h"

struct SESSION_INFO;

inline constexpr int32_t MAX_SERVER_LIST_NUMBER = 32;

enum DeviceRegisterState : int32_t { DEVICE_REG_SEND_REGISTER, DEVICE_REG_SEND_REGISTER_ALIVE };

/// All zero when it is stored, but for its address.
struct VPG_SERVER_INFO {
    sockaddr_in pWANAddr;  ///< Ours, as this server reported it.
    pelx_ip_addr pAddrv6;
    uint32_t pWANPortChangeCount;
    uint8_t pProtocolVer;  ///< 0 until it has answered.
    DeviceRegisterState register_state;
    bool track_outdated;  ///< Our NAT type or LAN address has changed since its last full register.
    double udp_register_alive_failed_rate;  ///< The share of the recent ones that went unanswered.
    bool udp_register_alive_lower_failed;   ///< All servers fail too often, and this one least.
    uint32_t udp_register_alive_last_send_timestamp_sec;
    uint32_t udp_register_alive_count;
    int8_t udp_register_alive_recent_state[10];  ///< A ring by count: -1 unanswered, 1 answered, 0 unused.
};

struct VPG_SERVER_LIST {
    VPG group;
    uint16_t Size;  ///< 0 in a free slot.
    char Region[129];
    timeval LastUpdatedTime;
    VPG_SERVER_INFO* server_info;

    std::span<VPG_SERVER_INFO> servers() const { return {server_info, Size}; }
};

/// Whose servers a master named.
struct SERVER_VPG {
    VPG group{};
    char Region[129]{};
};

/// What _CheckDeviceWANAddrLocked found.
enum WanAddrChange : int32_t {
    WAN_ADDR_UNKNOWN_SERVER = -1,
    WAN_ADDR_SAME,
    WAN_ADDR_FIRST,
    WAN_ADDR_OTHER_PORT,
    WAN_ADDR_OTHER_HOST,
};

PELX_BEGIN_EXPORTS

extern pelx::Mutex gVPGServerListLock;
extern VPG_SERVER_LIST gVPGServerList[MAX_SERVER_LIST_NUMBER];

/// While set, the next answer for the device's own UID replaces its list, and clears this.
extern std::atomic<bool> gbForceUpdateServerList;

/// Both answer a list's index, or -1.
int32_t __Search_VPGServerList(const VPG& group);
int32_t _SearchServerListIndex(const char* uid);

/// Null when the UID has no list. The caller holds gVPGServerListLock from before this call for as long as it
/// uses the list.
VPG_SERVER_LIST* getP2PSrvList(const char* uid);

/// Adds the servers that the group's list lacks, or replaces a list of another region. 0, or -1 when there
/// is no slot or no memory for a new list.
int32_t __Update_VPGServerList(const SERVER_VPG& input, std::span<const sockaddr_in> addresses);

void CleanVPG(int32_t index);

/// Empties the list of the device's own UID.
void CleanDeviceVPG();

// These three compare no port.
bool _get_p2p_server_info(const pelx_ip_addr& host, VPG_SERVER_INFO* out);
bool _is_p2p_server_ip(const pelx_ip_addr& host);
void PELX_Update_Server_ProtoVer(const pelx_ip_addr& host, uint8_t version);

/// Compares our public address with the one that the server reported before.
WanAddrChange _CheckDeviceWANAddrLocked(const pelx_ip_addr& server, const sockaddr_in& wan,
                                        uint32_t* portChanges);

PELX_END_EXPORTS

namespace pelx {

/// Answers only ever add to a list, so it needs a bound. This is more than one answer can name.
inline constexpr size_t kMaxServersPerList = 128;

/// The servers of one list, locked for as long as this lives; none when there is no such list:
///
///     for (VPG_SERVER_INFO& server : LockedServers(session.UID)) ...
///
/// A list is found under the same hold of the lock as it is used in: once the lock is let go, a refresh may
/// move a list to another slot, and its slot may go to another group.
class [[nodiscard]] LockedServers {
public:
    explicit LockedServers(const char* uid) { take(_SearchServerListIndex(uid)); }

    /// The list that a connect found for its device, or else its UID's.
    explicit LockedServers(const SESSION_INFO& session);

    /// Only for an index found under a hold of the lock that the caller still has.
    explicit LockedServers(int32_t index) { take(index); }

    explicit operator bool() const { return !servers_.empty(); }
    size_t size() const { return servers_.size(); }
    VPG_SERVER_INFO& operator[](size_t index) const { return servers_[index]; }
    VPG_SERVER_INFO* begin() const { return servers_.data(); }
    VPG_SERVER_INFO* end() const { return servers_.data() + servers_.size(); }

    /// Of the list in gVPGServerList, or -1.
    int32_t index() const { return index_; }

private:
    void take(int32_t index) {
        if (index < 0 || index >= MAX_SERVER_LIST_NUMBER) return;
        index_ = index;
        servers_ = gVPGServerList[index].servers();
    }

    Lock lock_{gVPGServerListLock};  ///< Taken first, before any search.
    int32_t index_ = -1;
    std::span<VPG_SERVER_INFO> servers_;
};

/// Lets the connect keep to the list of its UID, even once connects to many devices have pushed the UID out
/// of the cache. The list's index, or -1 when the UID has none.
int32_t rememberServerList(SESSION_INFO& session);

/// Calls `visit(server)`, under the lock, for every server of every list that is on this host.
template <class Visit>
void forEachServerAt(const pelx_ip_addr& host, Visit visit) {
    const Lock lock(gVPGServerListLock);
    for (const VPG_SERVER_LIST& list : gVPGServerList) {
        for (VPG_SERVER_INFO& server : list.servers()) {
            if (server.pAddrv6.ip_ver == host.ip_ver && server.pAddrv6.sameHost(host)) visit(server);
        }
    }
}

/// The first server with this address and port, or null. The caller holds the lock while it uses it.
VPG_SERVER_INFO* findServer(const pelx_ip_addr& address);

/// Whether the environment variable PELX_ENABLE_WAKEUP_LOGIN is "true".
bool wakeUpLoginEnabled();

void resetServerLists();

}  // namespace pelx
