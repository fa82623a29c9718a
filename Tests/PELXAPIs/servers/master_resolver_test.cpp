#include "servers/master_resolver.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <future>

#include "PELXAPIs/servers/servers_fixture.h"
#include "Support/log_capture.h"
#include "Support/resources.h"
#include "Support/wall_clock.h"

using namespace pelx;
using namespace test;

namespace {

constexpr char kLookup[] = "look up master domain name";

std::string firstMaster(const SESSION_INFO& session) {
    return AddressText(locked(session.masters).table[0]).c_str();
}

bool reaches(const SESSION_INFO& session, MASTER_RESOLVE_STATUS status) {
    return eventually([&] { return pelx_get_master_resolved_status(session) == status; });
}

/// Lookups hang while this lives, on a hosts file that is a pipe with no writer.
class StuckResolver {
public:
    StuckResolver() {
        EXPECT_EQ(mkfifo("hosts", 0600), 0);
        EXPECT_EQ(mount("hosts", "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    }
    StuckResolver(const StuckResolver&) = delete;
    StuckResolver& operator=(const StuckResolver&) = delete;

    /// Lookups fail for as long as the result is kept.
    Descriptor release() const {
        umount2("/etc/hosts", MNT_DETACH);
        return Descriptor(open("hosts", O_RDWR));
    }
};

class MasterResolver : public testing::Test {
protected:
    LogCapture log_;
    StartedCore core_;
    NamedMasters masters_{QOVA_ROLE_CLIENT, {"10.0.0.1"}};
};

TEST_F(MasterResolver, KeepsAResultForAMinuteAndHandsItOverAtOnce) {
    SESSION_INFO& first = connectingTo(kDeviceUid);
    ASSERT_EQ(ResolveMasterDomain(first), 0);
    masters_.moveTo({"10.0.0.2"});

    passTime(30s);
    {
        const ControlLock lock;
        SESSION_INFO& second = connectingTo(kDeviceUid);
        PELX_Resolve_MasterServer_Name(second);
        EXPECT_EQ(second.masters.status, RESOLVE_SUCCESS);
        EXPECT_EQ(second.masters.table[0], test::addressOf({"10.0.0.1", 10240}));
    }

    passTime(30s);
    SESSION_INFO& third = connectingTo(kDeviceUid);
    ASSERT_EQ(ResolveMasterDomain(third), 0);
    EXPECT_EQ(firstMaster(third), "10.0.0.2");
    EXPECT_TRUE(_is_master_server_ip(hostAt("10.0.0.1"))) << "the first connect still asks it";
    EXPECT_FALSE(_is_master_server_ip(hostAt("10.0.0.3")));
}

TEST_F(MasterResolver, SessionsShareOneThreadAndOneLookupForEachName) {
    const NamedMasters europe(QOVA_ROLE_CLIENT, {"10.0.0.2"}, "eu");
    const NamedMasters forDevices(QOVA_ROLE_DEVICE, {"10.0.0.3"});
    const Resources before = Resources::now();
    {
        const ControlLock lock;
        for (int sid = 0; sid < kDefaultSessions; ++sid) {
            PELX_Resolve_MasterServer_Name(connectingTo(kDeviceUid, sid % 2 == 0 ? "" : "eu"));
        }
        PELX_Resolve_MasterServer_Name(loggingIn(kOtherUid));
        EXPECT_EQ(Resources::now().threads, before.threads + 1);
    }
    for (const SESSION_INFO& session : std::span(gSessionInfo, kDefaultSessions)) {
        ASSERT_TRUE(reaches(session, RESOLVE_SUCCESS));
        EXPECT_EQ(firstMaster(session), session.nSIDMapped % 2 == 0 ? "10.0.0.1" : "10.0.0.2");
    }
    ASSERT_TRUE(reaches(gDeviceSessionInfo, RESOLVE_SUCCESS));
    EXPECT_EQ(firstMaster(gDeviceSessionInfo), "10.0.0.3");
    EXPECT_EQ(log_.count(kLookup), 3);
    EXPECT_TRUE(before.restored());
}

TEST_F(MasterResolver, AHangingLookupHoldsUpNoCachedConnectAndEndsBeforeTheStop) {
    ASSERT_EQ(ResolveMasterDomain(connectingTo(kDeviceUid)), 0);
    const StuckResolver stuck;
    auto waiting =
        std::async(std::launch::async, [] { return ResolveMasterDomain(connectingTo(kOtherUid, "eu")); });
    EXPECT_TRUE(eventually([&] { return log_.count(kLookup) == 2; }));
    EXPECT_EQ(ResolveMasterDomain(connectingTo(kDeviceUid)), 0);

    auto stopping = std::async(std::launch::async, PELX_DeInitialize);
    EXPECT_EQ(waiting.get(), PELX_ER_NOT_INITIALIZED);
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout);
    const Descriptor writer = stuck.release();
    EXPECT_EQ(stopping.get(), 0);
}

TEST_F(MasterResolver, AnUnknownNameFailsOnlyItsOwnSession) {
    SESSION_INFO& known = connectingTo(kDeviceUid);
    ASSERT_EQ(ResolveMasterDomain(known), 0);
    SESSION_INFO& unknown = connectingTo(kOtherUid, "nowhere");
    EXPECT_EQ(ResolveMasterDomain(unknown), PELX_ER_MASTER_NOT_RESOLVED);
    EXPECT_EQ(pelx_get_master_resolved_status(unknown), RESOLVE_FAILED);
    EXPECT_EQ(pelx_get_master_resolved_status(known), RESOLVE_SUCCESS);
}

TEST_F(MasterResolver, ADeviceResolvesAgainFromTheSecondRunOnAndKeepsItsMastersOnFailure) {
    const NamedMasters forDevices(QOVA_ROLE_DEVICE, {"10.0.0.3"});
    SESSION_INFO& device = loggingIn(kDeviceUid);
    ASSERT_EQ(ResolveMasterDomain(device), 0);
    const auto runTask = [&](const Hosts& hosts) {
        forDevices.moveTo(hosts);
        passTime(61s);
        ResolveMasterDomainNameRoutine(nullptr, 0, 0, &device, false);
    };

    runTask({});
    EXPECT_EQ(pelx_get_master_resolved_status(device), RESOLVE_SUCCESS);
    runTask({});
    ASSERT_TRUE(reaches(device, RESOLVE_FAILED));
    EXPECT_EQ(firstMaster(device), "10.0.0.3");
    runTask({"10.0.0.4"});
    ASSERT_TRUE(reaches(device, RESOLVE_SUCCESS));
    EXPECT_EQ(firstMaster(device), "10.0.0.4");
}

TEST_F(MasterResolver, TheTableTakesTwelveAddressesWithIpv4First) {
    Hosts hosts;
    for (int host = 1; host <= 5; ++host) hosts.push_back("2001:db8::" + std::to_string(host));
    for (int host = 1; host <= 9; ++host) hosts.push_back("10.0.0." + std::to_string(host));
    masters_.moveTo(hosts);
    SESSION_INFO& session = connectingTo(kDeviceUid);
    ASSERT_EQ(ResolveMasterDomain(session), 0);
    const MasterTable table = locked(session.masters).table;
    for (size_t index = 0; index < table.size(); ++index) {
        EXPECT_EQ(table[index].ip_ver, index < 9 ? pelx_ip_addr::kIPv4 : pelx_ip_addr::kIPv6) << index;
        EXPECT_EQ(table[index].hostPort(), 10240);
    }
}

}  // namespace
