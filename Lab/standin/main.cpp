// pelx-standin plays the servers of the service for the tests, the benchmarks and the demo.
#include <cstdlib>
#include <iostream>
#include <set>
#include <string_view>

#include "master.h"
#include "server.h"

namespace standin {
namespace {

constexpr const char* kUsage = R"(Usage: pelx-standin --master IP --server IP [--server IP ...] [--no-relay]

Plays a master and its P2P servers, on UDP port 10240 and TCP ports 80, 443, 21047, 8080 and 8000 of each
address; each server also relays the sessions that clients ask it to. It prints "ready" once it listens,
then a line for each event, and runs until it is ended.
It believes whoever registers, so keep it to private networks.

  --master IP   the address that the masters' host names resolve to
  --server IP   the address of a P2P server; with two, a node learns its NAT type from them alone
  --protocol N  the protocol version that the P2P servers tell, below 29 for older servers
  --no-relay    leave relay requests unanswered, as servers without a relay do
  --cut-master-tcp close|silent, --cut-server-tcp close|silent|relay
                send only the first half of the first answer on each TCP connection of the master, or
                of the P2P servers, and then end the connection, or send nothing more on it; with
                relay, of the first answer to a relay request, and then nothing more; each cut is told
                as "cut an answer of type N over TCP"
  --help        this text
)";

constexpr int kUsageError = 2;

struct Options {
    std::string master;
    std::vector<std::string> servers;
    uint8_t protocol = pelx::kProtocolVersion;
    bool relays = true;
    TcpCut masterCut = TcpCut::kNone;
    TcpCut serverCut = TcpCut::kNone;
};

std::optional<TcpCut> cutNamed(const std::string& name) {
    if (name == "close") return TcpCut::kThenCloses;
    if (name == "silent") return TcpCut::kThenSilent;
    if (name == "relay") return TcpCut::kRelayThenSilent;
    return std::nullopt;
}

std::optional<Options> parse(const std::vector<std::string>& words) {
    Options options;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--no-relay") {
            options.relays = false;
            continue;
        }
        if (i + 1 == words.size()) return std::nullopt;
        if (words[i] == "--master" && options.master.empty()) {
            options.master = words[++i];
        } else if (words[i] == "--server") {
            options.servers.push_back(words[++i]);
        } else if (words[i] == "--cut-master-tcp" || words[i] == "--cut-server-tcp") {
            const std::optional<TcpCut> cut = cutNamed(words[i + 1]);
            if (!cut) return std::nullopt;
            (words[i] == "--cut-master-tcp" ? options.masterCut : options.serverCut) = *cut;
            ++i;
        } else if (words[i] == "--protocol") {
            const int version = std::atoi(words[++i].c_str());
            if (version < 1 || version > pelx::kProtocolVersion) return std::nullopt;
            options.protocol = static_cast<uint8_t>(version);
        } else {
            return std::nullopt;
        }
    }
    if (options.master.empty() || options.servers.empty()) return std::nullopt;
    return options;
}

[[noreturn]] void serve(const Options& options) {
    const Master master(options.servers);
    std::map<std::string, Server> servers;
    std::set<std::string> addresses{options.master};
    for (const std::string& address : options.servers) {
        servers.try_emplace(address, address, options.protocol, options.relays);
        addresses.insert(address);
    }

    Switchboard switchboard;
    for (const std::string& address : addresses) {
        const bool isMaster = address == options.master;
        Server* server = servers.contains(address) ? &servers.at(address) : nullptr;
        switchboard.open(
            address,
            [&master, isMaster, server](const lab::Packet& packet, const Route& sender) {
                if (isMaster) master.handle(packet, sender);
                if (server != nullptr) server->handle(packet, sender);
            },
            isMaster ? options.masterCut : options.serverCut);
    }
    std::cout << "ready\n" << std::flush;
    switchboard.run();
}

}  // namespace
}  // namespace standin

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--help") {
        std::cout << standin::kUsage;
        return EXIT_SUCCESS;
    }
    try {
        if (const auto options = standin::parse({argv + 1, argv + argc})) standin::serve(*options);
    } catch (const std::exception& error) {
        std::cerr << "pelx-standin: " << error.what() << '\n';
        return EXIT_FAILURE;
    }
    std::cerr << standin::kUsage;
    return standin::kUsageError;
}
