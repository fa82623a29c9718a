#include "wire/address.h"

#include <gtest/gtest.h>

#include "pelx/core/types.h"

namespace {

pelx_ip_addr parsed(const char* text, uint16_t port) {
    pelx_ip_addr address;
    EXPECT_EQ(pelx_netaddr_put_content(text, port, &address), 0) << text;
    return address;
}

TEST(Address, NumericTextOfEitherFamilyComesBackAsItWent) {
    for (const auto& [text, family] : {std::pair{"203.0.113.7", 0}, {"2001:db8::1", 1}}) {
        const pelx_ip_addr address = parsed(text, 0x1234);
        char back[INET6_ADDRSTRLEN];
        uint16_t port = 0;
        uint8_t version = 9;
        ASSERT_EQ(pelx_netaddr_get_content(&address, sizeof back, back, &port, &version), 0);
        EXPECT_STREQ(back, text);
        EXPECT_EQ(port, 0x1234);
        EXPECT_EQ(version, family);
    }
}

TEST(Address, WhatIsNotNumericIsRefusedAndLeavesAnEmptyRecord) {
    for (const char* text :
         std::initializer_list<const char*>{"localhost", "", "1.2.3.256", "1.2.3.4:80", nullptr}) {
        pelx_ip_addr address = parsed("192.0.2.1", 1);
        EXPECT_EQ(pelx_netaddr_put_content(text, 1, &address), PELX_ER_INVALID_ARG);
        EXPECT_EQ(address, pelx_ip_addr{});
    }
}

TEST(Address, TextIsWrittenOnlyWhereItFits) {
    pelx_ip_addr address = parsed("203.0.113.7", 5);
    char text[16] = "kept";
    uint16_t port = 0;
    EXPECT_EQ(pelx_netaddr_get_content(&address, 0, text, &port, nullptr), 0);
    EXPECT_STREQ(text, "kept");
    EXPECT_EQ(port, 5);

    EXPECT_EQ(pelx_netaddr_get_content(&address, 11, text, nullptr, nullptr), PELX_ER_INVALID_ARG);
    EXPECT_STREQ(text, "");
    address.ip_ver = 2;
    EXPECT_EQ(pelx_netaddr_get_content(&address, sizeof text, text, nullptr, nullptr), PELX_ER_INVALID_ARG);
    EXPECT_EQ(pelx_netaddr_get_content(nullptr, sizeof text, text, nullptr, nullptr), PELX_ER_INVALID_ARG);
}

TEST(Address, ASocketAddressEqualsTheSameAddressFromText) {
    sockaddr_in socketAddress;
    make_ipv4_sockaddr(&socketAddress, "192.0.2.1", htons(80));
    EXPECT_STREQ(ipAddrInt2Str(socketAddress.sin_addr.s_addr), "192.0.2.1");

    pelx_ip_addr converted = parsed("2001:db8::1", 1);
    ASSERT_EQ(sockaddr_in_to_pelx_ip_addr(&socketAddress, WAN_FLAG_ON, &converted), 0);
    EXPECT_EQ(converted.ip_ver, pelx_ip_addr::kIPv4);
    const pelx_ip_addr same = parsed("192.0.2.1", htons(80));
    const pelx_ip_addr otherPort = parsed("192.0.2.1", htons(81));
    const pelx_ip_addr otherHost = parsed("192.0.2.2", htons(80));
    EXPECT_EQ(Check_Addr_TheSame(&converted, &same), 0);
    EXPECT_EQ(Check_Addr_TheSame(&converted, &otherPort), 1);
    EXPECT_EQ(Check_Addr_TheSame(&converted, &otherHost), 1);
}

}  // namespace
