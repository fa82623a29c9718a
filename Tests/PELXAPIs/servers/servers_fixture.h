// A running core, and sessions that stand where a connect or a login would have put them.
#pragma once

#include <string>
#include <vector>

#include "Support/wired_session.h"
#include "device/device_identity.h"
#include "pelx/global.h"
#include "servers/device_cache.h"
#include "servers/server_lists.h"

namespace test {

inline constexpr char kDeviceUid[] = "CAMERA00000000000001";
inline constexpr char kOtherUid[] = "CAMERA00000000000002";
inline constexpr VPG kGroup{1, 2, 3};

using Hosts = std::vector<std::string>;

inline sockaddr_in serverAt(const std::string& host) {
    return lab::toAddress({host, 10001});
}

inline pelx_ip_addr hostAt(const std::string& host) {
    return addressOf({host, 1});
}

inline int32_t storeList(const Hosts& hosts, VPG group = kGroup, std::string_view region = "") {
    std::vector<sockaddr_in> addresses;
    for (const std::string& host : hosts) addresses.push_back(serverAt(host));
    SERVER_VPG input{.group = group};
    pelx::copyText(input.Region, region);
    return __Update_VPGServerList(input, addresses);
}

inline void storeGroup(std::string_view uid, VPG group = kGroup) {
    DEVICE_INFO info{.group = group};
    pelx::fillField(info.UID, uid);
    __Update_DeviceInfo(info);
}

inline bool hasGroup(const char* uid) {
    return __Search_DeviceInfo(uid) >= 0;
}

inline Hosts serversOf(const char* uid) {
    Hosts hosts;
    for (const VPG_SERVER_INFO& server : pelx::LockedServers(uid)) {
        hosts.emplace_back(pelx::AddressText(server.pAddrv6).c_str());
    }
    return hosts;
}

inline SESSION_INFO& connectingTo(const char* uid, std::string_view region = "") {
    const pelx::ControlLock lock;
    SESSION_INFO& session = *__Get_Free_Session();
    pelx::copyText(session.UID, uid);
    pelx::copyText(session.connect_input.device_region, region);
    return session;
}

inline SESSION_INFO& loggingIn(const char* uid) {
    const pelx::ControlLock lock;
    pelx::copyText(gMyUID, uid);
    InitSessionInfo(gDeviceSessionInfo);
    pelx::copyText(gDeviceSessionInfo.UID, uid);
    gDeviceSessionInfo.character = CHARA_PELX_DEVICE;
    return gDeviceSessionInfo;
}

/// As if a resolution had found these.
inline SESSION_INFO& withMasters(SESSION_INFO& session, const Hosts& hosts = {"127.0.0.2"}) {
    const pelx::ControlLock lock;
    session.masters.status = RESOLVE_SUCCESS;
    for (size_t index = 0; index < hosts.size(); ++index) {
        pelx_netaddr_put_content(hosts[index].c_str(), htons(10240), &session.masters.table[index]);
    }
    return session;
}

/// A copy of a session's field, which other threads may be writing.
template <class Field>
Field locked(const Field& field) {
    const pelx::Lock lock(gSessionLock);
    return field;
}

/// Makes the masters' name resolve to these hosts, for as long as this lives.
class NamedMasters {
public:
    NamedMasters(int32_t role, const Hosts& hosts, const char* region = "") {
        char* name = nullptr;
        EXPECT_EQ(GetMasterDomainName(0, role, region, &name), 0);
        name_ = name;
        qova_platform_free(name);
        moveTo(hosts);
    }
    NamedMasters(const NamedMasters&) = delete;
    NamedMasters& operator=(const NamedMasters&) = delete;
    ~NamedMasters() { lab::removeHostName(name_); }

    void moveTo(const Hosts& hosts) const {
        lab::removeHostName(name_);
        for (const std::string& host : hosts) lab::addHostName(name_, host);
    }

private:
    std::string name_;
};

}  // namespace test
