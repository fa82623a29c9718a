#include "networks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <set>

#include "Support/peer.h"
#include "udp_socket.h"

namespace {

using namespace std::chrono_literals;
using lab::Nat;

constexpr uint16_t kPort = 5000;
const lab::Endpoint kListening{"0.0.0.0", kPort};

/// How long a datagram that must not come is waited for.
constexpr auto kSilence = 100ms;

bool arrivesAsExpected(const lab::UdpSocket& socket, bool expected) {
    return socket.receive(expected ? lab::kPatience : kSilence).has_value() == expected;
}

bool connectsOverTcp(const lab::Host& client, const lab::Host& server) {
    const sockaddr_in address{AF_INET, htons(kPort), {inet_addr(server.address().c_str())}};
    const auto* generic = reinterpret_cast<const sockaddr*>(&address);
    const lab::Visit visit(server);
    const pelx::Descriptor listener(socket(AF_INET, SOCK_STREAM, 0));
    if (bind(listener.get(), generic, sizeof address) != 0 || listen(listener.get(), 1) != 0) return false;
    client.enter();
    return connect(pelx::Descriptor(socket(AF_INET, SOCK_STREAM, 0)).get(), generic, sizeof address) == 0;
}

TEST(OneHost, CarriesABroadcastToAnotherProcessOnce) {
    const std::string address = lab::useOneHost();
    test::Peer listener([&](lab::Channel& parent) {
        const lab::UdpSocket socket(kListening);
        parent.meet("bound");
        EXPECT_EQ(socket.receive().value().from.address, address);
        EXPECT_FALSE(socket.receive(kSilence));
    });
    listener.meet("bound");
    lab::UdpSocket().send({"192.168.1.255", kPort}, "hello");
}

TEST(Lan, CarriesABroadcastToEveryHost) {
    lab::Lan lan;
    const lab::Host hosts[] = {lan.addHost(), lan.addHost(), lan.addHost({.link = lab::Impairment{}})};
    const lab::UdpSocket direct(hosts[1], kListening);
    const lab::UdpSocket linked(hosts[2], kListening);
    lab::UdpSocket(hosts[0]).send({"255.255.255.255", kPort}, "hello");
    EXPECT_EQ(direct.receive().value().from.address, hosts[0].address());
    EXPECT_EQ(linked.receive().value().from.address, hosts[0].address());
    EXPECT_TRUE(connectsOverTcp(hosts[2], hosts[1]));
}

TEST(HostNames, ResolveUntilTheyAreRemoved) {
    lab::addHostName("master.example", "198.51.100.7");
    const hostent* entry = gethostbyname("master.example");
    ASSERT_NE(entry, nullptr);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text), "198.51.100.7");
    lab::removeHostName("master.example");
    EXPECT_EQ(gethostbyname("master.example"), nullptr);
    EXPECT_NE(gethostbyname("localhost"), nullptr);
}

struct NatCase {
    Nat nat;
    bool admitsOtherAddress;
    bool admitsOtherPort;
};

class NatKind : public testing::TestWithParam<NatCase> {};

TEST_P(NatKind, MapsAndFiltersAsItsNameSays) {
    const NatCase& kind = GetParam();
    lab::Internet internet;
    const lab::Host server = internet.addHost({.addresses = 2});
    lab::Site site = internet.addSite(kind.nat, {.first = 20000, .last = 20099});
    const lab::Host client = site.addHost();
    const lab::UdpSocket inside(client, kListening);
    const lab::UdpSocket asked(server, {server.address(0), kPort});
    const lab::UdpSocket otherPort(server, {server.address(0), kPort + 1});
    const lab::UdpSocket otherAddress(server, {server.address(1), kPort});

    inside.send({server.address(0), kPort}, "who am I?");
    const lab::Endpoint mapped = asked.receive().value().from;
    EXPECT_EQ(mapped.address, kind.nat == Nat::Open ? client.address() : site.gateway().address());
    asked.send(mapped, "answer");
    EXPECT_TRUE(inside.receive());
    otherAddress.send(mapped, "stranger");
    EXPECT_TRUE(arrivesAsExpected(inside, kind.admitsOtherAddress));
    otherPort.send(mapped, "stranger");
    EXPECT_TRUE(arrivesAsExpected(inside, kind.admitsOtherPort));

    std::set<uint16_t> ports;
    for (uint16_t port = 6000; port < 6010; ++port) {
        const lab::UdpSocket destination(server, {server.address(1), port});
        inside.send({server.address(1), port}, "and now?");
        ports.insert(destination.receive().value().from.port);
    }
    if (kind.nat == Nat::Symmetric) {
        EXPECT_GT(ports.size(), 1U);
        EXPECT_GE(*ports.begin(), 20000);
        EXPECT_LE(*ports.rbegin(), 20099);
    } else {
        EXPECT_EQ(ports, std::set{mapped.port});
    }
}

INSTANTIATE_TEST_SUITE_P(Site, NatKind,
                         testing::Values(NatCase{Nat::Open, true, true}, NatCase{Nat::FullCone, true, true},
                                         NatCase{Nat::AddressRestricted, false, true},
                                         NatCase{Nat::PortRestricted, false, false},
                                         NatCase{Nat::Symmetric, false, false}),
                         [](const auto& row) { return lab::toString(row.param.nat); });

TEST(Site, PortRestrictedNatsCanBePunchedThoughOneSideIsEarly) {
    lab::Internet internet;
    lab::Site sites[] = {internet.addSite(Nat::PortRestricted), internet.addSite(Nat::PortRestricted)};
    const lab::Host hosts[] = {sites[0].addHost(), sites[1].addHost()};
    const lab::UdpSocket early(hosts[0], kListening);
    const lab::UdpSocket late(hosts[1], kListening);

    early.send({sites[1].gateway().address(), kPort}, "knock");
    EXPECT_FALSE(late.receive(kSilence));
    late.send({sites[0].gateway().address(), kPort}, "knock");
    early.send(early.receive().value().from, "through");
    EXPECT_TRUE(late.receive());
}

TEST(Site, WithUdpBlockedLetsTcpOutAndKeepsUdpOnItsLan) {
    lab::Internet internet;
    const lab::Host server = internet.addHost();
    lab::Site site = internet.addSite(Nat::UdpBlocked);
    const lab::Host client = site.addHost();
    const lab::Host neighbour = site.addHost();
    const lab::UdpSocket outside(server, kListening);
    const lab::UdpSocket nextDoor(neighbour, kListening);

    for (const lab::Host& host : {server, neighbour})
        lab::UdpSocket(client).send({host.address(), kPort}, "hi");
    EXPECT_TRUE(nextDoor.receive());
    EXPECT_FALSE(outside.receive(kSilence));
    EXPECT_TRUE(connectsOverTcp(client, server));
}

}  // namespace
