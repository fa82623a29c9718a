#include "servers/host_lookup.h"

#include <gmock/gmock.h>

#include "host.h"
#include "pelx/core/types.h"

using testing::ElementsAre;
using testing::UnorderedElementsAre;

namespace {

std::vector<std::string> takeTexts(pelx_netaddr_list_t* list) {
    std::vector<std::string> texts;
    for (const pelx_ip_addr& address : list->addresses)
        texts.emplace_back(pelx::AddressText(address).c_str());
    EXPECT_EQ(pelx_free_host_list(list), 0);
    return texts;
}

TEST(HostLookup, SortsAddressesByFamilyAndKeepsEachOnce) {
    // The IPv6 address begins with the bytes of 192.0.2.1.
    for (const char* address : {"192.0.2.1", "c000:201::", "192.0.2.2", "192.0.2.1"}) {
        lab::addHostName("master.test", address);
    }
    pelx_netaddr_list_t* ipv4 = nullptr;
    pelx_netaddr_list_t* ipv6 = nullptr;
    ASSERT_EQ(pelx_lookup_host("master.test", &ipv4, &ipv6), 0);
    EXPECT_THAT(takeTexts(ipv4), UnorderedElementsAre("192.0.2.1", "192.0.2.2"));
    EXPECT_THAT(takeTexts(ipv6), ElementsAre("c000:201::"));

    ASSERT_EQ(pelx_lookup_host("master.test", &ipv4, nullptr), 0);
    EXPECT_EQ(takeTexts(ipv4).size(), 2U);
}

TEST(HostLookup, AnUnknownNameHandsOutNothing) {
    pelx_netaddr_list_t* ipv4 = nullptr;
    pelx_netaddr_list_t* ipv6 = nullptr;
    EXPECT_EQ(pelx_lookup_host("nobody.test", &ipv4, &ipv6), PELX_ER_MASTER_NOT_RESOLVED);
    EXPECT_EQ(pelx_free_host_list(ipv4), -1);
    EXPECT_EQ(pelx_free_host_list(ipv6), -1);
}

}  // namespace
