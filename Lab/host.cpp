#include "host.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "private_network.h"
#include "process.h"

namespace lab {
namespace {

constexpr const char* kHostsFile = "/etc/hosts";

pelx::Descriptor presentNetwork() {
    return pelx::Descriptor(checked(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC), "ns/net"));
}

void raiseLoopback() {
    const pelx::Descriptor control(checked(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket"));
    ifreq request{};
    std::string("lo").copy(request.ifr_name, IFNAMSIZ - 1);
    request.ifr_flags = IFF_UP;
    checked(ioctl(control.get(), SIOCSIFFLAGS, &request), "raising the loopback interface");
}

}  // namespace

Host Host::create() {
    requirePrivateNetwork();
    const Visit visit;
    checked(unshare(CLONE_NEWNET), "making a network namespace");
    Host host;
    host.state_ = std::make_shared<State>();
    host.state_->space = presentNetwork();

    // New namespaces copy the machine's settings, whatever those are.
    setKernelOption("ipv4/ip_forward", 0);
    setKernelOption("ipv6/conf/default/disable_ipv6", 1);
    setKernelOption("bridge/bridge-nf-call-iptables", 0);
    raiseLoopback();
    return host;
}

Host::State& Host::state() const {
    if (!state_) throw std::logic_error("this host was never made");
    return *state_;
}

const std::string& Host::address(size_t index) const {
    return state().addresses.at(index);
}

Link& Host::link() const {
    if (!state().link) throw std::logic_error("this host was added without a link");
    return *state().link;
}

void Host::enter() const {
    checked(setns(state().space.get(), CLONE_NEWNET), "entering a host");
}

void Host::shell(const std::string& command, const std::string& input) const {
    const Visit visit(*this);
    lab::shell(command, input);
}

Visit::Visit() : home_(presentNetwork()) {}

Visit::~Visit() {
    setns(home_.get(), CLONE_NEWNET);
}

void addHostName(const std::string& name, const std::string& address) {
    requirePrivateNetwork();
    std::ofstream(kHostsFile, std::ios::app) << address << ' ' << name << '\n';
}

void removeHostName(const std::string& name) {
    requirePrivateNetwork();
    std::string kept;
    std::ifstream file(kHostsFile);
    for (std::string line; std::getline(file, line);) {
        if (!line.ends_with(' ' + name)) kept += line + '\n';
    }
    // The file is a mount point, so it is overwritten in place, and never empty for a lookup under way.
    std::ofstream(kHostsFile, std::ios::in) << kept;
    std::filesystem::resize_file(kHostsFile, kept.size());
}

void setKernelOption(const std::string& name, int value) {
    requirePrivateNetwork();
    std::ofstream("/proc/sys/net/" + name) << value;
}

}  // namespace lab
