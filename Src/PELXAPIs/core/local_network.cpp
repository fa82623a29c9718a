#include "core/local_network.h"

#include <array>
#include <cstdio>

#include "bytes.h"
#include "core/core_log.h"
#include "core/settings.h"
#include "pelx/core.h"
#include "sync.h"
#include "transport/send.h"
#include "wire/address.h"
#include "wire/identity.h"

LocalNetworkInfo gsLocalNetworkInfo;
int32_t gSetMACAddr = 0;
char gstrV4MAC[18] = "";

namespace {

pelx::Mutex gLocalNetworkLock;

/// Octets that the text lacks are 0.
void takePartialMac(LocalNetworkInfo& info, const char* text) {
    std::array<unsigned, 6> octets{};
    // NOLINTNEXTLINE(cert-err34-c): two hexadecimal digits cannot overflow
    std::sscanf(text, "%2x%*1s%2x%*1s%2x%*1s%2x%*1s%2x%*1s%2x", &octets[0], &octets[1], &octets[2],
                &octets[3], &octets[4], &octets[5]);
    uint64_t mac = 0;
    for (const unsigned octet : octets) mac = mac << 8 | (octet & 0xFF);
    info.nHigherPartialMACAddr = static_cast<uint32_t>(mac >> 32);
    info.nLowerPartialMACAddr = static_cast<uint32_t>(mac);
}

LocalNetworkInfo readInterfaces(uint16_t hostPort) {
    st_InterfaceInfo interfaces{};
    const int32_t count = qova_Net_GetInterfaceInfo(&interfaces);
    LOG_D("[UpdateLocalNetworkInfo], GetInterfaceInfo [%d]", count);
    if (count <= 0) return {};

    LocalNetworkInfo info{.isDetected = true, .nAddrCount = count};
    for (int32_t i = 0; i < count; ++i) {
        sockaddr_in& address = info.sLocalAddr[i];
        address.sin_addr.s_addr = interfaces.nV4IP[i];
        address.sin_port = htons(hostPort);
        LOG_D("[UpdateLocalNetworkInfo], update local addr [%s:%d]", pelx::AddressText(address).c_str(),
              hostPort);
    }
    std::memcpy(info.abMAC, interfaces.abMAC, sizeof info.abMAC);

    if (gSetMACAddr == 1) pelx::copyText(interfaces.abV4MAC[0], pelx::textOf(gstrV4MAC));
    takePartialMac(info, interfaces.abV4MAC[0]);
    return info;
}

/// Random IDs are made from these, and one of 0 names no session.
void inventMissingMac(LocalNetworkInfo& info) {
    if (info.nLowerPartialMACAddr == 0) {
        info.nLowerPartialMACAddr = (uint32_t{GenShortRandomID()} << 16) + GenShortRandomID();
    }
    if (info.nHigherPartialMACAddr == 0) info.nHigherPartialMACAddr = GenShortRandomID();
}

}  // namespace

void UpdateLocalNetworkInfo() {
    const pelx::Lock lock(gLocalNetworkLock);
    const uint16_t port = gP2PLocalUdpPort;
    LOG_D("[UpdateLocalNetworkInfo], isDetected [%d], UdpPort [%d]", gsLocalNetworkInfo.isDetected, port);
    if (gsLocalNetworkInfo.isDetected && port == 0) return;

    gsLocalNetworkInfo = readInterfaces(port);
    inventMissingMac(gsLocalNetworkInfo);
    pelx::forgetBroadcastNetworks();
}

void UpdateLocalPort() {
    const pelx::Lock lock(gLocalNetworkLock);
    const uint16_t port = gP2PLocalUdpPort;
    if (port == 0) return;
    for (int32_t i = 0; i < gsLocalNetworkInfo.nAddrCount; ++i) {
        gsLocalNetworkInfo.sLocalAddr[i].sin_port = htons(port);
    }
}

LocalNetworkInfo pelx::localNetwork() {
    const Lock lock(gLocalNetworkLock);
    return gsLocalNetworkInfo;
}

void pelx::resetLocalNetwork() {
    const Lock lock(gLocalNetworkLock);
    gsLocalNetworkInfo = {};
    pelx::forgetBroadcastNetworks();
}
