#include "pair.h"

namespace lab {

int32_t joinOnLan(Role role, const std::function<void()>& meet, const Identity& identity) {
    const bool isDevice = role == Role::Device;
    if (isDevice) goOnLan(identity);
    meet();
    const int32_t sid = succeeded(isDevice ? acceptClient() : connectTo(identity), "joining on the LAN");
    meet();
    return sid;
}

PairNetwork::PairNetwork(const std::optional<Impairment>& link) {
    if (!link) {
        useOneHost();
        return;
    }
    Lan lan;
    peerHost_ = lan.addHost({.link = link});
    ownHost_ = lan.addHost();
    ownHost_.enter();
}

void PairNetwork::enterPeerHost() const {
    if (peerHost_) peerHost_->enter();
}

}  // namespace lab
