// Real devices on a LAN without any server, each in a process of its own.
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "Support/end_to_end.h"

namespace test {
namespace {

constexpr int kDevices = 3;

std::string uidOf(int device) {
    return "LABCAMERA0000000000" + std::to_string(device);
}

std::string nameOf(int device) {
    return "camera " + std::to_string(device);
}

using Found = std::set<std::tuple<std::string, std::string, std::string>>;

template <class Entry>
Found foundIn(const Entry* entries, int32_t count) {
    Found found;
    for (int32_t i = 0; i < std::max(count, 0); ++i) {
        found.emplace(entries[i].UID, entries[i].DeviceName, entries[i].IP);
    }
    return found;
}

TEST(LanEndToEnd, BlockingAndBackgroundSearchesFindEveryDeviceByName) {
    lab::Lan lan;
    std::vector<std::unique_ptr<EchoDevice>> devices;
    Found expected;
    for (int i = 0; i < kDevices; ++i) {
        const lab::Host host = lan.addHost();
        devices.push_back(std::make_unique<EchoDevice>(host, [i] {
            PELX_Set_Device_Name(nameOf(i).c_str());
            lab::goOnLan({.uid = uidOf(i).c_str()});
        }));
        expected.emplace(uidOf(i), nameOf(i), host.address());
    }
    lan.addHost().enter();
    const lab::Core core;

    st_LanSearchInfo2 found[kDevices + 1];
    const int32_t count = PELX_Lan_Search2(found, kDevices + 1, 1000);
    EXPECT_EQ(foundIn(found, count), expected);

    ASSERT_EQ(PELX_Search_Device_Start(0, 0), 0);
    st_SearchDeviceInfo listed[kDevices + 1];
    Found gathered;
    EXPECT_TRUE(eventually([&] {
        gathered.merge(foundIn(listed, PELX_Search_Device_Result(listed, kDevices + 1, 0)));
        return gathered.size() >= kDevices;
    }));
    EXPECT_EQ(gathered, expected);
    EXPECT_EQ(PELX_Search_Device_Stop(), 0);
}

TEST(LanEndToEnd, ADeviceWhoseLoginFailedTakesLanClientsOnceItListens) {
    lab::Lan lan;
    Peer device(lan.addHost(), [](lab::Channel& parent) {
        const lab::Core core;
        EXPECT_EQ(lab::logIn(), PELX_ER_MASTER_NOT_RESOLVED);
        parent.meet("logged in");
        parent.meet("refused");
        lab::startListening();
        parent.meet("listening");
        const int32_t sid = lab::acceptClient();
        ASSERT_GE(sid, 0);
        EXPECT_EQ(lab::sessionInfo(sid).Mode, CONN_MODE_LAN_MODE);
        parent.waitForEnd();
    });
    lan.addHost().enter();
    const lab::Core core;

    device.meet("logged in");
    EXPECT_EQ(lab::connectTo(), PELX_ER_PORT_REJECTED);
    device.meet("refused");
    device.meet("listening");
    const int32_t sid = lab::connectTo();
    ASSERT_GE(sid, 0);
    EXPECT_EQ(lab::sessionInfo(sid).Mode, CONN_MODE_LAN_MODE);
}

}  // namespace
}  // namespace test
