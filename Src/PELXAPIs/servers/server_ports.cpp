#include "servers/server_ports.h"

#include "core/settings.h"
#include "servers/server_lists.h"

const uint16_t gTcpTryPort[5] = {80, 443, 21047, 8080, 8000};

namespace pelx {
namespace {

constexpr uint32_t kUnlistedServerPort = 10001;

// The extended ports lie in bands: the clock picks the band, and the counter the port in it.
constexpr uint32_t kBands = 60;
constexpr uint32_t kPortsPerBand = 5;

}  // namespace

size_t randomTcpPortStart() {
    return static_cast<size_t>(qova_platform_rand()) % std::size(gTcpTryPort);
}

pelx_ip_addr nextExtendedPort(const pelx_ip_addr& server) {
    const uint32_t base = findServer(server) != nullptr ? server.hostPort() : kUnlistedServerPort;
    const uint32_t band = qova_platform_GetTickCount() % kBands;
    const uint32_t place = static_cast<uint32_t>(__nP2PServerPortExtend++) % kPortsPerBand;
    return withHostPort(server, static_cast<uint16_t>(base + 1 + band * kPortsPerBand + place));
}

}  // namespace pelx
