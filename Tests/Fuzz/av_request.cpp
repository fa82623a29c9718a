// The AV requests and their answers, on both sides of a packet-protocol connection: a device's handlers of
// token, token deletion, identity list, ability, password change and JSON requests, with the application's
// callbacks behind them; and a client's request calls, which wait for the answers that the peer gives. The
// input's first byte picks the side and the form of the requests (Setup in av_peer.h, and kOldForm); the
// harness logs in; each later message is a
// datagram from the peer or, with kCall, an application call: a request, or one of the shared calls.
#include "av_peer.h"
#include "pelx/json.h"

namespace {

using namespace fuzz;
using namespace fuzz::av;

constexpr uint32_t kRequestSec = 1;

/// Beside the bits of Setup: the peer's heads are of the last version that writes requests as fixed records.
constexpr uint8_t kOldForm = 8;
constexpr uint16_t kRecordForm = 10;

int32_t giveToken(int32_t /*index*/, const char* /*identity*/, const char* /*description*/, char* token,
                  uint32_t size) {
    std::snprintf(token, size, "%s", kToken);
    return 0;
}

int32_t deleteToken(int32_t /*index*/, const char* identity) {
    return std::strcmp(identity, kIdentity) == 0 ? 0 : -1;
}

void giveIdentities(int32_t index, avServSendIdentityArray send) {
    AvIdentity identities[2] = {{5, "first"}, {6, "second"}};
    send(index, identities, 2, 0);
}

void giveAbility(int32_t index, avServSendAbility send) {
    const uint8_t ability[] = {1, 2, 3, 4, 5, 6, 7, 8};
    send(index, ability, sizeof ability);
}

int32_t changePassword(int32_t /*index*/, const char* account, const char* /*old*/, const char* /*new*/,
                       const char* /*key*/) {
    return std::strcmp(account, kAccount) == 0 ? 0 : -1;
}

int32_t answerJson(int32_t /*index*/, const char* /*func*/, const QOVAJsonObject* /*args*/,
                   QOVAJsonObject** response) {
    QOVA_Json_Obj_Create_From_String("{\"answer\":[1,\"two\"]}", response);
    return 0;
}

AVServStartInConfig requestServer() {
    AVServStartInConfig in = serverConfig(-1, 1);
    in.token_request = giveToken;
    in.token_delete = deleteToken;
    in.identity_array_request = giveIdentities;
    in.ability_request = giveAbility;
    in.change_password_request = changePassword;
    in.json_request = answerJson;
    return in;
}

/// The JSON text of a request: the message's bytes when they end in a zero, else one that the device reads.
std::string jsonOf(pelx::Bytes bytes) {
    if (!bytes.empty() && bytes.back() == 0) return reinterpret_cast<const char*>(bytes.data());
    return R"({"func":"getStatus","args":{"channel":1}})";
}

void request(int32_t index, uint8_t which, pelx::Bytes bytes) {
    switch (which % 6) {
        case 0: {
            char token[256];
            int32_t status = 0;
            avClientRequestTokenWithIdentity(index, kIdentity, "a phone", token, sizeof token, &status,
                                             kRequestSec);
            return;
        }
        case 1: {
            int32_t status = 0;
            avClientRequestDeleteTokenWithIdentity(index, kIdentity, &status, kRequestSec);
            return;
        }
        case 2: {
            AvIdentity* identities = nullptr;
            uint32_t count = 0;
            int32_t status = 0;
            if (avClientRequestIdentityArray(index, &identities, &count, &status, kRequestSec) == 0 &&
                identities != nullptr) {
                avClientFreeIdentityArray(identities);
            }
            return;
        }
        case 3: {
            uint8_t* ability = nullptr;
            uint32_t size = 0;
            if (avClientRequestServerAbility(index, &ability, &size, kRequestSec) == 0 &&
                ability != nullptr) {
                avClientFreeServerAbility(ability);
            }
            return;
        }
        case 4: {
            char key[64];
            uint32_t length = 0;
            avClientRequestChangeServerPassword(index, kAccount, kPassword, "new-secret", key, sizeof key,
                                                &length, kRequestSec);
            return;
        }
        case 5: {
            QOVAJsonObject* answer = nullptr;
            if (avSendJSONCtrlRequest(index, jsonOf(bytes).c_str(), &answer, kRequestSec) == 0 &&
                answer != nullptr) {
                avFreeJSONCtrlResponse(answer);
            }
            return;
        }
    }
}

/// Requests, on the blocking thread; the other calls as the other targets make them.
void act(Peer& peer, Blocking& blocking, const Message& message) {
    const uint8_t which = message.selector & ~kCall;
    const int32_t index = peer.index();
    if (which >= 0x40) return call(peer, blocking, message);
    if (index < 0) return;
    std::vector<uint8_t> copy(message.bytes.begin(), message.bytes.end());
    blocking.run([index, which, copy] { request(index, which, copy); });
}

/// What a library client sends for each request, and what a library server answers to it.
struct Exchange {
    std::vector<std::vector<uint8_t>> requests;
    std::vector<std::vector<uint8_t>> answers;
};

/// With a version, both peers write it in their heads, as peers that know only the fixed records do.
Exchange record(uint8_t which, uint16_t version) {
    const auto as = [version](std::vector<std::vector<uint8_t>> datagrams) {
        if (version != 0) {
            for (auto& datagram : datagrams) datagram = withVersion(std::move(datagram), version);
        }
        return datagrams;
    };
    Exchange exchange;
    {
        Blocking blocking;
        Peer client(Side::client, ClientLogin{});
        logIn(client, true, version);
        sentOn(kChannel, 50);
        const int32_t index = client.index();
        blocking.run([index, which] { request(index, which, {}); });
        exchange.requests = as(sentOn(kChannel, 50, 150));
    }
    Peer server(Side::server, requestServer());
    logIn(server, true, version);
    sentOn(kChannel, 50);
    for (const auto& datagram : exchange.requests) server.send(datagram);
    exchange.answers = as(sentOn(kChannel, 50, 150));
    return exchange;
}

}  // namespace

std::vector<Seed> fuzz::av::targetSeeds() {
    prepare();
    static const char* const kNames[] = {"token", "delete", "identities", "ability", "password", "json"};
    std::vector<Seed> made;
    for (const uint16_t version : {uint16_t{0}, kRecordForm}) {
        const uint8_t form = version == 0 ? 0 : kOldForm;
        const std::string suffix = version == 0 ? "" : "-records";
        for (uint8_t which = 0; which < 6; ++which) {
            const Exchange exchange = record(which, version);
            InputWriter toServer;
            toServer.add(0, std::vector<uint8_t>{static_cast<uint8_t>(kLibraryServer | form)});
            for (const auto& datagram : exchange.requests) toServer.add(0, datagram);
            made.push_back({std::string("to-server-") + kNames[which] + suffix, toServer.bytes()});
            InputWriter toClient;
            toClient.add(0, std::vector<uint8_t>{static_cast<uint8_t>(kLibraryClient | form)});
            toClient.add(kCall | which, std::vector<uint8_t>{});
            for (const auto& datagram : exchange.answers) toClient.add(0, datagram);
            made.push_back({std::string("to-client-") + kNames[which] + suffix, toClient.bytes()});
        }
    }
    return made;
}

void fuzz::av::runTarget(Messages& messages, uint8_t setup) {
    Message message;
    const bool client = (setup & kLibraryClient) != 0;
    Blocking blocking;
    Peer peer = client ? Peer(Side::client, ClientLogin{}) : Peer(Side::server, requestServer());
    logIn(peer, true, (setup & kOldForm) != 0 ? kRecordForm : 0);
    while (messages.next(message)) {
        if ((message.selector & kCall) != 0) {
            act(peer, blocking, message);
        } else {
            peer.send(message.bytes);
        }
    }
}
