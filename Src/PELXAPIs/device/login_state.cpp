#include "device/login_state.h"

#include "bytes.h"
#include "core/core_log.h"
#include "core/locks.h"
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
/// The link has carried a register: under gServerLinkLock.
bool gLinkHadRegister = false;

/// Reports begun and ended. A report is begun before its change, so that one who sees the change also sees
/// the report coming.
std::atomic<uint32_t> gReportsBegun{0};
std::atomic<uint32_t> gReportsEnded{0};

/// Makes a change of the bits, and reports the new ones if it returns them. The application is called with
/// no lock held, as it may call back into the core; it may even be called by two threads at once.
template <class Change>
std::optional<uint32_t> changeAndReport(Change change) {
    ++gReportsBegun;
    const std::optional<uint32_t> bits = change();
    if (bits) reportLoginInfo(*bits);
    ++gReportsEnded;
    gProgress.notify();
    return bits;
}

}  // namespace

void reportLoginInfo(uint32_t bits) {
    if (const loginInfoCB callback = gpLoginInfoCB) callback(bits);
}

uint32_t raiseLoginBit(uint32_t bit) {
    return *changeAndReport([bit] { return std::optional<uint32_t>(gLoginInfo |= bit); });
}

uint32_t clearLoginBit(uint32_t bit) {
    return *changeAndReport([bit] { return std::optional<uint32_t>(gLoginInfo &= ~bit); });
}

std::optional<uint32_t> raiseNewLoginBits(uint32_t bits) {
    return changeAndReport([bits]() -> std::optional<uint32_t> {
        const uint32_t before = gLoginInfo.fetch_or(bits);
        if ((before & bits) == bits) return std::nullopt;
        return before | bits;
    });
}

bool loginReportsSettled() {
    return gReportsEnded == gReportsBegun;
}

bool takeFirstRegisterOn(const TConnection* connection) {
    const Lock lock(gServerLinkLock);
    if (connection == nullptr || connection != gRelayTcpConn || gLinkHadRegister) return false;
    gLinkHadRegister = true;
    return true;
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
    gLinkHadRegister = false;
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
