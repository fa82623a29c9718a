#include "world.h"

#include <stdexcept>

#include "pelx/global.h"

namespace lab {
namespace {

const char* cutName(TcpAnswers answers) {
    switch (answers) {
        case TcpAnswers::kHalfThenClose:
            return "close";
        case TcpAnswers::kRelayHalfThenSilent:
            return "relay";
        default:
            return "silent";
    }
}

std::string masterName(int32_t role, const char* region) {
    char* name = nullptr;
    if (GetMasterDomainName(0, role, region, &name) != 0) throw std::runtime_error("the master has no name");
    const pelx::ScopeExit release([&] { qova_platform_free(name); });
    return name;
}

}  // namespace

World::World(const WorldOptions& options)
    : servers(internet.addHost({.addresses = 1 + options.servers, .link = options.serverLink})),
      deviceSite(internet.addSite(options.deviceNat, options.symmetricPorts)),
      clientSite(internet.addSite(options.clientNat, options.symmetricPorts)),
      device(deviceSite.addHost({.link = options.deviceLink})),
      client(clientSite.addHost({.link = options.clientLink})),
      serverCount_(options.servers),
      serverProtocol_(options.serverProtocol),
      relays_(options.relays),
      masterTcp_(options.masterTcp),
      serverTcp_(options.serverTcp) {
    serveRegion(nullptr);
    startServers();
}

World::~World() {
    for (const std::string& name : names_) removeHostName(name);
}

void World::startServers() {
    std::vector<std::string> command{PELX_STANDIN_PROGRAM, "--master", servers.address()};
    for (int i = 1; i <= serverCount_; ++i) command.insert(command.end(), {"--server", servers.address(i)});
    if (serverProtocol_ != 0) command.insert(command.end(), {"--protocol", std::to_string(serverProtocol_)});
    if (!relays_) command.emplace_back("--no-relay");
    if (masterTcp_ != TcpAnswers::kWhole)
        command.insert(command.end(), {"--cut-master-tcp", cutName(masterTcp_)});
    if (serverTcp_ != TcpAnswers::kWhole)
        command.insert(command.end(), {"--cut-server-tcp", cutName(serverTcp_)});
    standIn_.emplace(servers, command).waitForLine("ready");
}

void World::answerWholeOverTcp() {
    masterTcp_ = serverTcp_ = TcpAnswers::kWhole;
    standIn().type("whole\n");
    standIn().waitForLine("answers whole");
}

void World::serveRegion(const char* region) {
    for (const int32_t role : {QOVA_ROLE_CLIENT, QOVA_ROLE_DEVICE}) {
        names_.push_back(masterName(role, region));
        addHostName(names_.back(), servers.address());
    }
}

}  // namespace lab
