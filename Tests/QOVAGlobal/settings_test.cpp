#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host_defaults.h"
#include "pelx/global.h"

namespace {

using namespace std::string_literals;
using testing::AnyOf;
using testing::HasSubstr;

/// The name that the call gives, or its code when it fails.
template <class Call>
std::string nameFrom(Call call) {
    char* name = nullptr;
    const int32_t result = call(&name);
    EXPECT_EQ(result == 0, name != nullptr);
    std::string text = name != nullptr ? name : std::to_string(result);
    qova_platform_free(name);
    return text;
}

std::string master(const char* region, int32_t role = QOVA_ROLE_CLIENT, int32_t rental = 0) {
    return nameFrom([&](char** name) { return GetMasterDomainName(rental, role, region, name); });
}

std::string gateway(const char* realm) {
    return nameFrom([&](char** name) { return GetOrvilaGatewayDomainName(name, realm); });
}

class HostNames : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QOVA_SDK_Set_Host_Config("a.test", nullptr, 0, 0), 0); }
    void TearDown() override { QOVA_SDK_Set_Region_Code("all"); }
};

TEST_F(HostNames, BeginWithTheConfiguredRegionUnlessOneIsGiven) {
    EXPECT_EQ(master(nullptr), "all-c-master-a.test");
    EXPECT_EQ(QOVA_SDK_Set_Region(REGION_EU), 0);
    EXPECT_EQ(QOVA_SDK_Set_Region(REGION_RESERVED), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(QOVA_SDK_Set_Region(REGION_COUNT), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(QOVA_SDK_Set_Region_Code(nullptr), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(master(""), "eu-c-master-a.test");
    EXPECT_EQ(master("cn"), "cn-c-master-a.test");

    EXPECT_EQ(QOVA_SDK_Set_Region_Code(std::string(200, 'r').c_str()), 0);
    EXPECT_EQ(master(nullptr), std::string(127, 'r') + "-c-master-a.test");
    EXPECT_EQ(master(std::string(600, 'r').c_str()), std::string(511, 'r'));
}

TEST_F(HostNames, TakeTheirLabelAndSuffixFromTheServiceAndRegion) {
    QOVA_SDK_Set_Host_Config("acme", nullptr, 0, 0);
    QOVA_SDK_Set_Region_Code("jp");
    EXPECT_EQ(master("us"), "us-c-master-acme" PELX_HOST_SUFFIX_MASTER);
    EXPECT_EQ(master("us", QOVA_ROLE_DEVICE), "us-d-master-acme" PELX_HOST_SUFFIX_MASTER);
    EXPECT_EQ(master("us", QOVA_ROLE_DEVICE, 1), "us-r-master-acme" PELX_HOST_SUFFIX_NORMAL);
    EXPECT_EQ(master("cn"), "cn-c-master-acme" PELX_HOST_SUFFIX_CN);
    EXPECT_EQ(master("cn", QOVA_ROLE_CLIENT, 1), "cn-r-master-acme" PELX_HOST_SUFFIX_CN);
    EXPECT_EQ(nameFrom(GetRentalDomainName), "jp-rental-qova" PELX_HOST_SUFFIX_NORMAL);
    EXPECT_EQ(nameFrom(GetDizDomainName), "jp-diz-qova" PELX_HOST_SUFFIX_NORMAL);
}

TEST_F(HostNames, AreNotGivenForBadArguments) {
    EXPECT_EQ(master("us", 2), "-1");
    EXPECT_EQ(gateway(nullptr), "-1002");
    EXPECT_EQ(nameFrom([](char** name) { return CreateDomainName(QOVAServiceType{7}, name, "a", "us"); }),
              "-1002");
    EXPECT_EQ(nameFrom([](char** name) { return CreateDomainNameFromConfig(SERVICE_DM, nullptr, name); }),
              "-1002");
    EXPECT_EQ(GetMasterDomainName(0, QOVA_ROLE_CLIENT, "us", nullptr), QOVA_ER_INVALID_ARG);
}

TEST_F(HostNames, AStandaloneMasterServesExactlyItsRegionUntilTheTableIsReplaced) {
    const StandaloneMasterInfo table[] = {{"eu", "one"}, {"us", "two"}, {"", "end"}, {"jp", "beyond"}};
    ASSERT_EQ(QOVA_SDK_Set_Host_Config("a.test", table, 4, 0), 0);
    EXPECT_EQ(master("us"), "two");
    for (const char* other : {"US", "us1", "u", "jp"}) EXPECT_EQ(master(other), other + "-c-master-a.test"s);

    ASSERT_EQ(QOVA_SDK_Set_Host_Config("a.test", table, 1, 0), 0);
    EXPECT_EQ(master("us"), "us-c-master-a.test");
}

TEST_F(HostNames, TheGatewayFollowsTheConfigurationOnlyWhenToldTo) {
    const StandaloneMasterInfo own{"all", "own.test"};
    QOVA_SDK_Set_Host_Config("a.test", &own, 1, 0);
    EXPECT_EQ(gateway("b.test"), "all-gateway-b.test");
    QOVA_SDK_Set_Host_Config("a.test", &own, 1, 1);
    EXPECT_EQ(gateway("b.test"), "own.test");
    QOVA_SDK_Set_Region(REGION_ASIA);
    EXPECT_EQ(gateway(nullptr), "asia-gateway-a.test");
}

TEST_F(HostNames, ARefusedConfigurationChangesNothing) {
    std::vector<StandaloneMasterInfo> table(11, {"us", "own.test"});
    EXPECT_EQ(QOVA_SDK_Set_Host_Config("b", table.data(), 11, 0), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(QOVA_SDK_Set_Host_Config("b", table.data(), -1, 0), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(QOVA_SDK_Set_Host_Config("b", nullptr, 1, 0), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(QOVA_SDK_Set_Host_Config(std::string(129, 'b').c_str(), nullptr, 0, 0), QOVA_ER_INVALID_ARG);
    for (char* field : {table[9].region, table[9].master_url}) {
        std::memset(field, 'x', 129);
        EXPECT_EQ(QOVA_SDK_Set_Host_Config("b", table.data(), 10, 0), QOVA_ER_INVALID_ARG);
        field[128] = '\0';
    }
    EXPECT_EQ(master("us"), "us-c-master-a.test");

    EXPECT_EQ(QOVA_SDK_Set_Host_Config(std::string(128, 'b').c_str(), table.data(), 10, 0), 0);
    EXPECT_EQ(master(table[9].region), std::string(128, 'x'));
}

TEST_F(HostNames, AreNeverMadeOfHalfASetting) {
    std::thread writer([] {
        for (int turn = 0; turn < 2000; ++turn) {
            QOVA_SDK_Set_Host_Config(turn % 2 == 0 ? "longer.test" : "a.test", nullptr, 0, 0);
        }
    });
    for (int turn = 0; turn < 2000; ++turn) {
        EXPECT_THAT(master("us"), AnyOf("us-c-master-a.test", "us-c-master-longer.test"));
    }
    writer.join();
}

TEST(Realm, IsCutOrPaddedToTheSizeAsked) {
    const auto firstFour = [](const char* realm) {
        std::string buffer = "#####";
        EXPECT_EQ(QOVA_SDK_Set_Host_Config(realm, nullptr, 0, 0), 0);
        EXPECT_EQ(GetRealm(buffer.data(), 4), 0);
        return buffer;
    };
    EXPECT_EQ(firstFour("abcdef"), "abcd#");
    EXPECT_EQ(firstFour("ab"), "ab\0\0#"s);
    EXPECT_EQ(firstFour(nullptr), "\0\0\0\0#"s);

    char byte = 0;
    EXPECT_EQ(GetRealm(&byte, 0), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(GetRealm(nullptr, 4), QOVA_ER_INVALID_ARG);
}

TEST(GlobalLog, TheCallbackGetsTheLinesThatTheLevelLetsThrough) {
    static std::vector<std::string> lines;
    QOVA_Set_Log_Callback([](const char*, logLevel_t, const char* line) { lines.emplace_back(line); });
    EXPECT_EQ(QOVA_Set_Log_Attr({nullptr, LEVEL_WARNING, 0, 0}), 0);
    EXPECT_EQ(QOVA_Set_Log_Attr({nullptr, LEVEL_INFO, -1, 0}), QOVA_ER_INVALID_ARG);
    QOVA_SDK_Set_Region(REGION_US);
    EXPECT_EQ(QOVA_Set_Log_Attr({nullptr, LEVEL_INFO, 0, 0}), 0);
    QOVA_SDK_Set_Region_Code("all");
    QOVA_Set_Log_Callback(nullptr);
    EXPECT_THAT(lines, testing::ElementsAre(HasSubstr("[QOVA] SetMasterRegion [all]")));
}

TEST(Nat64, TheRecordKeepsOnlyValidValuesUntilItIsCleared) {
    const std::string longest(45, 'f');
    char stored[46];
    EXPECT_EQ(SetProcEnvVarNat64Prefix(longest.c_str()), 0);
    EXPECT_EQ(SetProcEnvVarNat64Prefix(std::string(46, 'e').c_str()), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(SetProcEnvVarNat64Prefix(nullptr), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(SetProcEnvVarUsingNat64(-1), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(SetProcEnvVarUsingNat64(2), QOVA_ER_INVALID_ARG);
    EXPECT_EQ(GetProcEnvVarUsingNat64(), 1);
    GetProcEnvVarNat64Prefix(stored);
    EXPECT_EQ(stored, longest);

    ReInitProcEnvVarInNat64();
    EXPECT_EQ(GetProcEnvVarUsingNat64(), 0);
    GetProcEnvVarNat64Prefix(stored);
    EXPECT_STREQ(stored, "");
}

TEST(Nat64, AddressTextsAreToldApart) {
    EXPECT_TRUE(DetermineIpv6Address("64:ff9b::1"));
    EXPECT_FALSE(DetermineIpv6Address("192.0.2.1"));
    EXPECT_FALSE(DetermineIpv6Address(nullptr));
    EXPECT_TRUE(DetermineIpv4MappedIpv6Address("::ffff:192.0.2.1"));
    EXPECT_FALSE(DetermineIpv4MappedIpv6Address("64:ff9b::1"));
}

}  // namespace
