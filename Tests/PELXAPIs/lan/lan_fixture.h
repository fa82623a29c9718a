// The library as a client that searches its LAN, or as a device that is searched for, facing hand-made peers.
#pragma once

#include <future>

#include "Support/log_capture.h"
#include "Support/wired_session.h"
#include "lan/lan_requests.h"
#include "networks.h"
#include "node.h"
#include "session/half_open.h"
#include "wire/lan_messages.h"

namespace test {

inline constexpr uint16_t kSearchPort = 32761;

/// An answer of a device that has a result and a random ID.
inline LAN_SEARCH3B_R searchAnswer(pelx::LanResult result, std::string_view uid = lab::kUid,
                                   const ClientRandomID& id = {}, std::string_view name = "") {
    LAN_SEARCH3B_R body{.PELXVersion = pelx::kCoreVersion,
                        .ClientRandomID = id.nRandomID,
                        .PartialMACAddr = id.nPartialMACAddr};
    body.Result = result;
    pelx::fillField(body.UID, uid);
    pelx::fillField(body.DeviceName, name);
    return body;
}

template <class Body>
lab::Packet answerPacket(const Body& body) {
    return lab::makePacket(MSG_LAN_SEARCH_R, pelx::kDeviceToClient, body);
}

/// A request of a client; cut to 52 bytes it is the older form.
inline LAN_SEARCH4 searchRequest(pelx::LanRequest kind, const ClientRandomID& id = {},
                                 std::string_view key = {}, uint16_t pelxPort = 0) {
    LAN_SEARCH4 body{.PELXVersion = pelx::kCoreVersion,
                     .ClientRandomID = id.nRandomID,
                     .PartialMACAddr = id.nPartialMACAddr,
                     .ConnectFlag = kind,
                     .PELXPort = pelxPort};
    if (kind != pelx::kLanFind) pelx::fillField(body.UID, lab::kUid);
    key.copy(body.Key, sizeof body.Key);
    return body;
}

inline lab::Packet requestPacket(const LAN_SEARCH4& body, size_t size = sizeof(LAN_SEARCH4),
                                 MessageType type = MSG_LAN_SEARCH) {
    return lab::makePacket(type, pelx::kClientToDevice, lab::toBytes(body).substr(0, size));
}

/// The core runs on a LAN address.
class OnLan : public testing::Test {
protected:
    explicit OnLan(int32_t sessions = pelx::kDefaultSessions) {
        PELX_Set_Max_Session_Number(sessions);
        core.emplace();
    }
    ~OnLan() override {
        core.reset();
        PELX_Set_Max_Session_Number(pelx::kDefaultSessions);
    }

    /// The library's shared socket, as a peer on the LAN reaches it.
    lab::Endpoint library() const { return {lanAddress, core->endpoint().port}; }

    /// The line that the library logs of a message of no known type, which settle() sends.
    static constexpr char kMarker[] = "Receive unknow message";

    /// Returns once the library has handled what this peer sent before.
    void settle(const WirePeer& from) {
        const int before = log.count(kMarker);
        from.send(library(), lab::makePacket(static_cast<MessageType>(0x7777), pelx::kPeerToPeer));
        EXPECT_TRUE(eventually([&] { return log.count(kMarker) > before; }));
    }

    /// Sends the packet and waits until it is handled.
    void deliver(const WirePeer& from, const lab::Packet& packet) {
        from.send(library(), packet);
        settle(from);
    }

    template <class Call>
    static std::future<int32_t> inBackground(Call call) {
        return std::async(std::launch::async, call);
    }

    LogCapture log;
    std::string lanAddress = lab::useOneHost();
    std::optional<StartedCore> core;
};

/// The library searches, or connects, and a hand-made device hears it.
class LanClient : public OnLan {
protected:
    explicit LanClient(int32_t sessions = pelx::kDefaultSessions) : OnLan(sessions) {
        PELX_Set_LanSearchPort(device.endpoint().port);
    }
    ~LanClient() override { PELX_Set_LanSearchPort(kSearchPort); }

    WirePeer device{{"0.0.0.0", 0}};
};

/// The library is a device, and a hand-made client asks it.
class LanDevice : public OnLan {
protected:
    static constexpr int32_t kSessions = 2;

    LanDevice() : OnLan(kSessions) {}

    /// The device's LAN-search socket, which hears broadcasts.
    lab::Endpoint searchSocket() const { return {lanAddress, kSearchPort}; }

    /// What the library answers to the packet, if anything.
    std::optional<lab::Packet> answerTo(const lab::Packet& request, const lab::Endpoint& to) {
        client.send(to, request);
        settle(client);
        return client.receive(0ms);
    }
    std::optional<lab::Packet> answerTo(const lab::Packet& request) { return answerTo(request, library()); }

    /// The result of the answer to the request, or -1 without an answer.
    int64_t resultOf(const lab::Packet& request) {
        const std::optional<lab::Packet> answer = answerTo(request);
        if (!answer) return -1;
        EXPECT_EQ(answer->header.Type, MSG_LAN_SEARCH_R);
        EXPECT_EQ(answer->body.size(), sizeof(LAN_SEARCH3B_R));
        return answer->as<LAN_SEARCH3B_R>().Result;
    }

    static int halfOpenCount() {
        const pelx::Lock lock(gSessionLock);
        return static_cast<int>(
            std::count_if(gPreSessionInfo, gPreSessionInfo + gPreSessionNum,
                          [](const PRE_SESSION_INFO& record) { return record.bFlag != pelx::kSlotFree; }));
    }

    WirePeer client{{lanAddress, 0}};
};

}  // namespace test
