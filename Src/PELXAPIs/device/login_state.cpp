#include "device/login_state.h"

#include "bytes.h"
#include "core/core_log.h"
#include "core/running.h"
#include "device/device_identity.h"
#include "sync.h"

using namespace pelx;

std::atomic<uint32_t> gbFlagDeviceLogin{0};
std::atomic<uint32_t> gLoginInfo{0};
std::atomic<loginInfoCB> gpLoginInfoCB{nullptr};
std::atomic<uint32_t> gLoginFailedCnt{0};
std::atomic<PELXDeviceAdaptionMode> gDeviceAdaptionMode{PELX_DEVICE_ADAPTION_MODE_NONE};
std::atomic<PELX_LoginRSleepCallBack> gfptrLoginRSleep{nullptr};

std::atomic<bool> gbFlagUseTcpSocket{false};
std::atomic<bool> gDeviceRetryUDPLogin{false};
std::atomic<uint32_t> gDeviceRetryUDPLoginSec{kLongestUdpRetrySec};

TConnection* gRelayTcpConn = nullptr;
char gRelayTcpAddr[INET6_ADDRSTRLEN];
uint16_t gRelayTcpPort = 0;

int32_t PELX_Get_Login_Info(uint32_t* pnLoginInfo) {
    if (!coreRunning()) {
        LOG_NOT_INITIALIZED("PELX_Connect");
        return PELX_ER_NOT_INITIALIZED;
    }
    if (pnLoginInfo != nullptr) *pnLoginInfo = gLoginInfo;
    return static_cast<int32_t>(gLoginFailedCnt);
}

void PELX_Get_Login_Info_ByCallBackFn(loginInfoCB pfxLoginInfoFn) {
    if (pfxLoginInfoFn != nullptr) gpLoginInfoCB = pfxLoginInfoFn;
}

int32_t PELX_Device_Setup_Network_Adaption(PELXDeviceAdaptionMode mode) {
    gDeviceAdaptionMode = mode;
    return PELX_ER_NoERROR;
}

namespace pelx {
namespace {

Mutex gServerLinkLock;

/// Held from a change of the bits to its report, so that the application hears the changes in the order in
/// which they were made: else a server's answer, reported late, would seem to undo the login's success.
Mutex gReportLock;

}  // namespace

void reportLoginInfo(uint32_t bits) {
    if (const loginInfoCB callback = gpLoginInfoCB) callback(bits);
}

uint32_t raiseLoginBit(uint32_t bit) {
    const Lock lock(gReportLock);
    const uint32_t bits = gLoginInfo |= bit;
    reportLoginInfo(bits);
    return bits;
}

uint32_t clearLoginBit(uint32_t bit) {
    const Lock lock(gReportLock);
    const uint32_t bits = gLoginInfo &= ~bit;
    reportLoginInfo(bits);
    return bits;
}

std::optional<uint32_t> raiseNewLoginBits(uint32_t bits) {
    const Lock lock(gReportLock);
    const uint32_t before = gLoginInfo.fetch_or(bits);
    if ((before & bits) == bits) return std::nullopt;
    reportLoginInfo(before | bits);
    return before | bits;
}

ServerLink serverLink() {
    const Lock lock(gServerLinkLock);
    ServerLink link{.connection = gRelayTcpConn};
    if (gRelayTcpConn != nullptr) pelx_netaddr_put_content(gRelayTcpAddr, gRelayTcpPort, &link.server);
    return link;
}

ServerLink exchangeServerLink(const ServerLink& link) {
    const Lock lock(gServerLinkLock);
    ServerLink old = serverLink();
    if (gRelayTcpConn != nullptr) TObject_decRef(gRelayTcpConn);
    gRelayTcpConn = link.connection;
    if (gRelayTcpConn != nullptr) TObject_incRef(gRelayTcpConn);
    copyText(gRelayTcpAddr, gRelayTcpConn != nullptr ? AddressText(link.server).c_str() : "");
    gRelayTcpPort = link.server.port;
    return old;
}

void resetLoginState() {
    gbFlagDeviceLogin = 0;
    gLoginInfo = 0;
    gLoginFailedCnt = 0;
    gbFlagUseTcpSocket = false;
    gDeviceRetryUDPLogin = false;
    resetDeviceIdentity();
}

}  // namespace pelx
