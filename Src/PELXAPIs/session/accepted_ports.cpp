#include "session/accepted_ports.h"

#include <bitset>

#include "allocation.h"
#include "sync.h"

struct pelx_pelxport_list_s {
    std::bitset<UINT16_MAX + 1> ports;
};

pelx_pelxport_list_t* gDevicePELXPortList = nullptr;

namespace {

pelx::Mutex gPortListLock;

}  // namespace

bool is_pelxport_accepted(uint16_t port) {
    const pelx::Lock lock(gPortListLock);
    return gDevicePELXPortList != nullptr && gDevicePELXPortList->ports[port];
}

int32_t pelx_free_device_port_list(pelx_pelxport_list_t* list) {
    if (list == nullptr) return -1;
    pelx::destroy(list);
    return 0;
}

bool pelx::acceptPort(uint16_t port) {
    const Lock lock(gPortListLock);
    if (gDevicePELXPortList == nullptr) gDevicePELXPortList = create<pelx_pelxport_list_t>();
    if (gDevicePELXPortList == nullptr) return false;
    gDevicePELXPortList->ports[port] = true;
    return true;
}

void pelx::resetAcceptedPorts() {
    const Lock lock(gPortListLock);
    pelx_free_device_port_list(std::exchange(gDevicePELXPortList, nullptr));
}
