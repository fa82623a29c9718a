#include "master.h"

#include "messages.h"
#include "wire/server_messages.h"

namespace standin {
namespace {

constexpr VPG kGroup{.VID = 1, .PID = 2, .GID = 3};

std::string makeUnit(_QOVA_DATA_UNIT_TYPE type, const std::string& data) {
    return lab::toBytes(QovaDataUnit_s{.QDUType = type, .DataSize = static_cast<uint16_t>(data.size())}) +
           data;
}

}  // namespace

Master::Master(const std::vector<std::string>& servers) {
    std::string list;
    for (const std::string& server : servers) list += lab::toBytes(lab::toAddress({server, kUdpPort}));
    units_ = {makeUnit(QDU_TYPE_VPG, lab::toBytes(kGroup)), makeUnit(QDU_TYPE_P2PSERV_LIST, list)};
}

void Master::handle(const lab::Packet& packet, const Route& sender) const {
    if (packet.header.Type != MSG_QUERY_DEVICE5 || packet.body.size() < sizeof(QUERY_DEVICE_INFO5)) return;

    std::string body =
        lab::toBytes(about(packet, DEVICE_INFO5{.YourWanIP = sender.remote(),
                                                .DevInfoVer = pelx::kDeviceInfoVersion,
                                                .QDUNum = static_cast<uint16_t>(units_.size())}));
    for (const std::string& unit : units_) body += unit;
    sender.send(makeAnswer(MSG_QUERY_DEVICE5_R, body));
}

}  // namespace standin
