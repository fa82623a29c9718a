#include "networks.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <stdexcept>
#include <thread>

#include "process.h"

namespace lab {
namespace {

constexpr const char* kLanPrefix = "192.168.1.";
constexpr const char* kInternetPrefix = "198.51.100.";
constexpr int kFirstHostNumber = 10;
constexpr int kLastHostNumber = 254;
constexpr const char* kIp = "ip -batch -";

/// A link deals in single packets, not in the bundles that the kernel hands from one veth to the next.
constexpr const char* kSinglePackets = " gso_max_segs 1";

/// The kernel brings an interface into service a little after the command, and drops packets until then.
void awaitInterface(const std::string& name) {
    const pelx::Descriptor control(checked(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), "socket"));
    const auto ask = [&](int question) {
        ethtool_value carrier{ETHTOOL_GLINK, 0};
        ifreq request{};
        name.copy(request.ifr_name, IFNAMSIZ - 1);
        request.ifr_data = reinterpret_cast<char*>(&carrier);
        checked(ioctl(control.get(), question, &request), name);
        return request.ifr_flags;
    };
    const auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        const bool running = (ask(SIOCGIFFLAGS) & IFF_RUNNING) != 0;
        ask(SIOCETHTOOL);  // queues behind the change that is under way, and hurries one that is pending
        if (running) return;
        if (std::chrono::steady_clock::now() > end) throw std::runtime_error(name + " does not come up");
        std::this_thread::sleep_for(1ms);
    }
}

void awaitInterfaces(const Host& host, std::initializer_list<std::string> names) {
    const Visit visit(host);
    for (const std::string& name : names) awaitInterface(name);
}

std::string addCable(const std::string& here, const std::string& there, const pelx::Descriptor& farSpace) {
    return "link add " + here + " up type veth peer name " + there + " netns /proc/" +
           std::to_string(getpid()) + "/fd/" + std::to_string(farSpace.get()) + "\n";
}

std::string addAddress(const std::string& address, const std::string& interface) {
    return "address add " + address + "/24 broadcast + dev " + interface + "\n";
}

std::string addDefaultRoute(const std::string& prefix) {
    return "route add default via " + prefix + "1\n";
}

}  // namespace

std::string useOneHost() {
    std::string address = kLanPrefix + std::to_string(kFirstHostNumber);
    if (if_nametoindex("eth0") != 0) return address;

    setKernelOption("ipv6/conf/default/disable_ipv6", 1);
    shell(kIp, "link add eth0 up type veth peer name loose-end\nlink set loose-end up\n" +
                   addAddress(address, "eth0") + addDefaultRoute(kLanPrefix));
    awaitInterface("eth0");
    return address;
}

Network::Network(Host gateway, std::string prefix)
    : gateway_(std::move(gateway)),
      prefix_(std::move(prefix)),
      nextNumber_(std::make_shared<int>(kFirstHostNumber)) {
    // A bridge without a hardware address of its own changes it as ports are added.
    gateway_.shell(kIp, "link add lan up address 02:00:00:00:00:01 type bridge mcast_snooping 0\n" +
                            addAddress(prefix_ + "1", "lan"));
    gateway_.state().addresses.push_back(prefix_ + "1");
}

Host Network::addHost(const HostOptions& options) {
    if (*nextNumber_ + options.addresses - 1 > kLastHostNumber)
        throw std::length_error("the network is full");
    Host host = Host::create();
    Host::State& state = host.state();
    state.gateway = gateway_;
    const std::string port = "port" + std::to_string(*nextNumber_);
    const std::string flags = std::string(options.link ? kSinglePackets : "") + " up\n";

    Host wire;
    std::string commands;
    if (options.link) {
        wire = Host::create();
        wire.shell(kIp, addCable(Link::kInner, "eth0", state.space) +
                            addCable(Link::kOuter, port, gateway_.state().space));
    } else {
        commands = addCable("eth0", port, gateway_.state().space);
    }
    commands += "link set eth0" + flags;
    for (int i = 0; i < options.addresses; ++i) {
        state.addresses.push_back(prefix_ + std::to_string((*nextNumber_)++));
        commands += addAddress(state.addresses.back(), "eth0");
    }
    host.shell(kIp, commands + addDefaultRoute(prefix_));
    gateway_.shell(kIp, "link set " + port + " master lan" + flags);

    awaitInterfaces(host, {"eth0"});
    awaitInterfaces(gateway_, {port, "lan"});
    if (options.link) {
        awaitInterfaces(wire, {Link::kInner, Link::kOuter});
        state.link = std::make_shared<Link>(wire, *options.link);
    }
    return host;
}

Lan::Lan() : Network(Host::create(), kLanPrefix) {}

Internet::Internet() : Network(Host::create(), kInternetPrefix) {}

Site Internet::addSite(Nat nat, PortRange ports) {
    if (nat == Nat::Open) return Site(*this);

    const Host router = addHost();
    const Visit visit(router);
    setKernelOption("ipv4/ip_forward", 1);
    shell("nft -f -", natRules(nat, ports));
    return {router, "192.168." + std::to_string(++sites_) + "."};
}

}  // namespace lab
