// The agent's mappings: the calls with their verification exchanges, and the accept thread
// "tnl_agtlisten" of each mapping, which makes every accepted connection a channel of the session.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "allocation.h"
#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/rdt.h"
#include "pelx/tunnel_agent.h"

namespace pelx::tunnel {
namespace {

constexpr int32_t kMappings = 256;
constexpr int kBacklog = 20;
constexpr int kAcceptWaitMs = 500;
constexpr auto kNoChannelPause = Millis(500);
constexpr uint16_t kVerifyTimeoutMs = 5000;

enum TunnelMappingType : uint8_t {
    TUNNEL_MAPPING_NOT_READY = 0,
    TUNNEL_PORT_MAPPING = 1,
    TUNNEL_SERVICE_MAPPING = 2
};

/// The session a mapping was made on: its stream's ID and generation, which a later session on the SID does
/// not share.
struct MappedSession {
    int32_t rdtId;
    uint32_t generation;
};

struct st_P2PTunnelAgentLocalSktInfo {
    int32_t acceptSkt = -1;
    std::atomic<bool> isAcceptSktListen{false};
    bool reserved = false;  ///< A mapping call is setting it up.
    sockaddr_in listenAddr{};
    TunnelMappingType mappingType = TUNNEL_MAPPING_NOT_READY;
    sockaddr_in remoteServiceAddr{};
    char remoteServiceID[kServiceIdSize] = {};
    int32_t sid = -1;
    /// Taken by the mapping call, before its verification: a session that begins on the SID after the call
    /// is not the mapping's.
    MappedSession session{-1, 0};
    Thread threadIdAcceptSktListen;
    Event stopping;
};

Immortal<Mutex> gPortMappingNumberLOCK;
st_P2PTunnelAgentLocalSktInfo* gAgentLocalSktInfo = nullptr;
uint32_t gPortMappingNumber = 0;

st_P2PTunnelAgentLocalSktInfo* mappings() {
    return gAgentLocalSktInfo;
}

/// Waits for the verification answer, as long as the server may take: true when the reader stored one.
/// Neither a stop (of the agent, or of the mapping whose `running` is given) nor the end of the session
/// waits for the server.
template <class Answered>
bool waitForAnswer(const st_P2PTunnelHandler& handler, uint16_t timeoutMs, const std::atomic<bool>* running,
                   Answered answered) {
    verifyAnswered().waitUntil(Deadline::afterMs(timeoutMs), [&] {
        const Lock lock(channelLock());
        return answered() || gbFlagTunnelDeinitializing != 0 || handler.isUsed == 0 ||
               (running != nullptr && !*running);
    });
    const Lock lock(channelLock());
    return answered();
}

void ReleaseAgentIndex(st_P2PTunnelAgentLocalSktInfo& mapping) {
    mapping.isAcceptSktListen = false;
    mapping.stopping.notify();
    verifyAnswered().notify();  // a LAN-direct choice may wait for the server's verdict
    // The shutdown ends the accept thread's poll at once; the socket is closed only once the thread has
    // gone, so that its number cannot be another's while it is polled.
    if (mapping.acceptSkt >= 0) shutdown(mapping.acceptSkt, SHUT_RDWR);
    mapping.threadIdAcceptSktListen.join();
    if (mapping.acceptSkt >= 0) {
        pelx_socket_closeT(mapping.acceptSkt);
    }
    mapping.acceptSkt = -1;
    mapping.listenAddr = {};
    mapping.remoteServiceAddr = {};
    mapping.session = {-1, 0};
    mapping.mappingType = TUNNEL_MAPPING_NOT_READY;
    std::memset(mapping.remoteServiceID, 0, sizeof(mapping.remoteServiceID));
    mapping.reserved = false;
}

/// The next free channel after the last one given, or -1.
int32_t takeChannel(st_P2PTunnelHandler& handler, uint8_t& last) {
    for (int32_t step = 1; step < kChannels; ++step) {
        const uint8_t ch = static_cast<uint8_t>(last + step);
        if (handler.info[ch].isUsed == kChannelFree) {
            last = ch;
            return ch;
        }
    }
    return -1;
}

/// Writes the setup on the mapped session's stream, unless that session has ended. A control message: the
/// accept thread, which the mapping's stop waits for, never waits for room that only the peer can make.
int32_t writeSetup(st_P2PTunnelHandler& handler, MappedSession session, uint8_t channel,
                   const P2PTunnel_Cmd2& setup) {
    const StreamUse use(handler.stream);
    if (!use || use.generation() != session.generation) return TUNNEL_ER_DISCONNECTED;
    return writeControl(handler, use.id(), TUNNEL_CMD_SETUP_SERVICE, channel, bytesOf(setup));
}

/// Makes the accepted connection a channel; false when it was closed.
bool openChannel(st_P2PTunnelAgentLocalSktInfo& mapping, st_P2PTunnelHandler& handler, MappedSession session,
                 int fd, uint8_t& last) {
    const int32_t rdtId = session.rdtId;
    int direct = -1;
    if (handler.isProxy != 0 && handler.remoteEnableProxy && mapping.mappingType == TUNNEL_PORT_MAPPING) {
        const LanChoice choice = chooseLanDirect(mapping.sid, ntohs(mapping.remoteServiceAddr.sin_port),
                                                 {mapping.isAcceptSktListen, mapping.acceptSkt});
        if (!choice.allowed) {
            pelx_socket_closeT(fd);
            return false;
        }
        direct = choice.direct;
    }
    for (;;) {
        st_P2PTunnelInfo* channel = nullptr;
        {
            const Lock lock(channelLock());
            // The session may have ended while the choice waited, and released its channels: a direct
            // channel made on it now would be served and closed by nobody. The tunnel's way learns it
            // from the setup's write.
            if (direct >= 0 && (handler.isUsed == 0 || handler.stream.ended() ||
                                handler.stream.generation() != session.generation)) {
                break;
            }
            const int32_t ch = takeChannel(handler, last);
            if (ch >= 0) {
                st_P2PTunnelInfo& info = handler.info[ch];
                PELX_Set_TCP_Socket_Option(fd, 1, true);
                ResetTunnelInfo(&info);
                if (direct >= 0) {
                    info.internalLanDirectFd = fd;
                    info.externalLanDirectFd = direct;
                    info.isLanDirect = 1;
                    info.Ch = static_cast<uint8_t>(ch);
                    info.isUsed = kChannelInUse;
                    handler.LastTransmissionTime = nowSeconds();
                    LOG_I("SID[%d] CH[%d] LAN direct socket[%d] to [%d]", mapping.sid, ch, fd, direct);
                    wakeLanDirect();
                    return true;
                }
                {
                    const Lock bufferLock(*info.lockBuffer);
                    SocketBuffer_Deinitialize(&info.buffer);
                    if (SocketBuffer_Initialize(&info.buffer, SOCKET_BUFFER_MINIMUM_CAPACITY) == 0) {
                        LOG_E("CH[%d] no buffer", ch);
                    }
                }
                // In use before the setup goes, so that a service that speaks first loses nothing; not
                // read until the setup has gone, so that no data overtakes it.
                info.localSocketFd = fd;
                info.Ch = static_cast<uint8_t>(ch);
                info.bPauseLocal = kPausedLocal;
                info.isUsed = kChannelInUse;
                handler.LastTransmissionTime = nowSeconds();
                channel = &info;
            }
        }
        if (channel != nullptr) {
            // Written without gLOCK, which every session's threads take.
            P2PTunnel_Cmd2 setup{};
            setup.Addr = mapping.remoteServiceAddr;
            std::memcpy(setup.ServiceId, mapping.remoteServiceID, sizeof(setup.ServiceId));
            if (writeSetup(handler, session, channel->Ch, setup) < 0) {
                ReleaseTunnelInfo(channel);
                return false;
            }
            {
                // A PAUSE that the peer sent as soon as it had the setup stays: only the hold that kept the
                // channel unread until the setup had gone ends, and only on this connection's channel, which
                // the session's end may have released meanwhile.
                const Lock lock(channelLock());
                if (channel->isUsed == kChannelInUse && channel->localSocketFd == fd &&
                    channel->bPauseLocal == kPausedLocal) {
                    channel->bPauseLocal = 0;
                }
            }
            LOG_I("SID[%d] CH[%u] RDTID[%d] socket[%d]", mapping.sid, channel->Ch, rdtId, fd);
            wakeSocketReader(handler);
            return true;
        }
        LOG_W("[%s] SID[%d] RDTID[%d] No More free CH", __func__, mapping.sid, rdtId);
        const uint32_t seen = mapping.stopping.notices();
        if (!mapping.isAcceptSktListen) break;
        mapping.stopping.waitForNotice(seen, Deadline::after(kNoChannelPause));
        if (!mapping.isAcceptSktListen) break;
    }
    if (direct >= 0) pelx_socket_closeT(direct);
    pelx_socket_closeT(fd);
    return false;
}

void* _thread_AgentLocalListen(void* argument) {
    qova_platform_set_thread_name("tnl_agtlisten");
    st_P2PTunnelAgentLocalSktInfo& mapping = *static_cast<st_P2PTunnelAgentLocalSktInfo*>(argument);
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[mapping.sid];
    const MappedSession session = mapping.session;
    uint8_t last = 0;
    while (mapping.isAcceptSktListen) {
        pollfd watch{mapping.acceptSkt, POLLIN, 0};
        const int ready = poll(&watch, 1, kAcceptWaitMs);
        if (ready < 0 && errno != EINTR) {
            LOG_E("poll errno %d", errno);
            break;
        }
        if (ready <= 0) continue;
        const int fd = accept4(mapping.acceptSkt, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (session.rdtId < 0 || handler.isUsed == 0 || handler.stream.generation() != session.generation) {
            pelx_socket_closeT(fd);  // the session the mapping was made on has ended
            continue;
        }
        openChannel(mapping, handler, session, fd, last);
    }
    LOG_I("[%s] exit", __func__);
    return nullptr;
}

/// Writes a verification request on the session's stream, unless it has ended: a control message, so that
/// the wait for its answer is not spent behind the session's data.
int32_t writeRequest(st_P2PTunnelHandler& handler, uint8_t type, Bytes body) {
    const StreamUse use(handler.stream);
    if (!use) return TUNNEL_ER_DISCONNECTED;
    return writeControl(handler, use.id(), type, 0, body);
}

}  // namespace

int32_t P2PTunnelAgent_Check_Port_Valid(int32_t sid, uint16_t port, uint16_t timeoutMs,
                                        const std::atomic<bool>* running) {
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    if (handler.isUsed == 0) return TUNNEL_ER_INVALID_SID;
    if (!handler.enablePortVerify) return TUNNEL_ER_NoERROR;
    const st_PortVerify request{newRandomId(), port, 0, 0};
    {
        const Lock lock(channelLock());
        if (handler.serverPortVerifyResp.randomId != 0) return TUNNEL_ER_VERIFY_PENDING;
        handler.serverPortVerifyResp = {request.randomId, 0, 0, 0};  // stored before the request goes
    }
    const auto clear = [&] {
        const Lock lock(channelLock());
        handler.serverPortVerifyResp = {};
    };
    if (writeRequest(handler, TUNNEL_CMD_PORT_VERIFY_REQS, bytesOf(request)) < 0) {
        clear();
        return TUNNEL_ER_VERIFY_SEND_FAIL;
    }
    const bool answered =
        waitForAnswer(handler, timeoutMs, running, [&] { return handler.serverPortVerifyResp.padding != 0; });
    const st_PortVerify answer = handler.serverPortVerifyResp;
    clear();
    if (!answered) return handler.isUsed == 0 ? TUNNEL_ER_INVALID_SID : TUNNEL_ER_TIMEOUT;
    if (answer.targetPort != port) return TUNNEL_ER_UNEXPECTED_MESSAGE;
    return answer.isVaild == 1 ? TUNNEL_ER_NoERROR : TUNNEL_ER_VERIFY_INVALID;
}

namespace {

int32_t P2PTunnelAgent_Check_Service_Valid(int32_t sid, const char* service, uint16_t timeoutMs) {
    st_P2PTunnelHandler& handler = gP2PTunnelHandler[sid];
    if (handler.isUsed == 0) return TUNNEL_ER_INVALID_SID;
    if (handler.serviceIdVerifyState != 1) return TUNNEL_ER_SERVICE_VERIFY_DISABLED;
    st_ServiceVerify request{};
    request.randomId = newRandomId();
    copyText(request.ServiceId, service);
    {
        const Lock lock(channelLock());
        if (handler.serverServiceVerifyResp.randomId != 0) return TUNNEL_ER_VERIFY_PENDING;
        handler.serverServiceVerifyResp = {};
        handler.serverServiceVerifyResp.randomId = request.randomId;
    }
    const auto clear = [&] {
        const Lock lock(channelLock());
        handler.serverServiceVerifyResp = {};
    };
    if (writeRequest(handler, TUNNEL_CMD_SERVICE_VERIFY_REQS, bytesOf(request)) < 0) {
        clear();
        return TUNNEL_ER_VERIFY_SEND_FAIL;
    }
    const bool answered = waitForAnswer(handler, timeoutMs, nullptr,
                                        [&] { return handler.serverServiceVerifyResp.ServiceId[0] != 0; });
    const st_ServiceVerify answer = handler.serverServiceVerifyResp;
    clear();
    if (!answered) return handler.isUsed == 0 ? TUNNEL_ER_INVALID_SID : TUNNEL_ER_TIMEOUT;
    if (strncmp(answer.ServiceId, service, strlen(service)) != 0) return TUNNEL_ER_UNEXPECTED_MESSAGE;
    return answer.isVaild == 1 ? TUNNEL_ER_NoERROR : TUNNEL_ER_VERIFY_INVALID;
}

/// The session on the SID now: its stream's ID, -1 when it has none, and its generation.
MappedSession sessionOf(st_P2PTunnelHandler& handler) {
    const StreamUse use(handler.stream);
    return {use.id(), use.generation()};
}

int32_t GetFreeAgentIndex() {
    for (int32_t i = 0; i < kMappings; ++i) {
        st_P2PTunnelAgentLocalSktInfo& mapping = mappings()[i];
        if (mapping.isAcceptSktListen || mapping.reserved) continue;
        mapping.reserved = true;
        return i;
    }
    return -1;
}

int32_t P2PTunnelAgent_PortMapping_Interal(int32_t sid, uint16_t localPort, uint16_t remotePort,
                                           const char* service) {
    const TunnelCall call;
    if (!call) return TUNNEL_ER_NOT_INITIALIZED;
    if (!validSid(sid) || mappings() == nullptr) return TUNNEL_ER_INVALID_ARG;
    const MappedSession session = sessionOf(gP2PTunnelHandler[sid]);
    const int32_t verified = service != nullptr
                                 ? P2PTunnelAgent_Check_Service_Valid(sid, service, kVerifyTimeoutMs)
                                 : P2PTunnelAgent_Check_Port_Valid(sid, remotePort, kVerifyTimeoutMs);
    if (verified != 0) return verified;
    // The server that verified is the mapping's only if the session is the one that the call began on.
    if (session.rdtId < 0 || sessionOf(gP2PTunnelHandler[sid]).generation != session.generation)
        return TUNNEL_ER_INVALID_SID;
    const Lock lock(*gPortMappingNumberLOCK);
    const int32_t index = GetFreeAgentIndex();
    if (index < 0) return TUNNEL_ER_EXCEED_MAX_MAPPING;
    st_P2PTunnelAgentLocalSktInfo& mapping = mappings()[index];
    mapping.sid = sid;
    mapping.session = session;
    mapping.listenAddr.sin_family = AF_INET;
    mapping.listenAddr.sin_addr.s_addr = htonl(INADDR_ANY);
    mapping.listenAddr.sin_port = htons(localPort);
    mapping.remoteServiceAddr.sin_family = AF_INET;
    mapping.remoteServiceAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    mapping.remoteServiceAddr.sin_port = service != nullptr ? 0 : htons(remotePort);
    if (service != nullptr) copyText(mapping.remoteServiceID, service);
    mapping.mappingType = service != nullptr ? TUNNEL_SERVICE_MAPPING : TUNNEL_PORT_MAPPING;
    mapping.acceptSkt = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (mapping.acceptSkt >= 0 &&
        setsockopt(mapping.acceptSkt, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        LOG_W("SO_REUSEADDR errno %d", errno);
    }
    if (mapping.acceptSkt < 0 ||
        bind(mapping.acceptSkt, reinterpret_cast<const sockaddr*>(&mapping.listenAddr),
             sizeof(mapping.listenAddr)) != 0) {
        LOG_E("bind 0.0.0.0:%u errno %d", localPort, errno);
        ReleaseAgentIndex(mapping);
        return TUNNEL_ER_BIND_LOCAL_PORT;
    }
    if (listen(mapping.acceptSkt, kBacklog) != 0) {
        ReleaseAgentIndex(mapping);
        return TUNNEL_ER_LISTEN_LOCAL_PORT;
    }
    mapping.isAcceptSktListen = true;
    if (!mapping.threadIdAcceptSktListen.start(_thread_AgentLocalListen, &mapping)) {
        ReleaseAgentIndex(mapping);
        return TUNNEL_ER_TASK_CREATE_FAIL;
    }
    mapping.reserved = false;
    ++gPortMappingNumber;
    LOG_I("mapping %d: local %u to %s%u on SID[%d]", index, localPort, service != nullptr ? service : "port ",
          remotePort, sid);
    return index;
}

}  // namespace

bool prepareMappings() {
    // Made once, by the agent's start, before any mapping call can look for it; kept for later starts.
    if (gAgentLocalSktInfo == nullptr)
        gAgentLocalSktInfo = pelx::createTable<st_P2PTunnelAgentLocalSktInfo>(kMappings);
    return gAgentLocalSktInfo != nullptr;
}

void stopAllMappings() {
    const Lock lock(*gPortMappingNumberLOCK);
    if (gAgentLocalSktInfo == nullptr) return;
    for (int32_t i = 0; i < kMappings; ++i) {
        if (gAgentLocalSktInfo[i].acceptSkt >= 0) ReleaseAgentIndex(gAgentLocalSktInfo[i]);
    }
    gPortMappingNumber = 0;
}

}  // namespace pelx::tunnel

using namespace pelx::tunnel;

int32_t P2PTunnelAgent_PortMapping(int32_t SID, uint16_t localPort, uint16_t remotePort) {
    return P2PTunnelAgent_PortMapping_Interal(SID, localPort, remotePort, nullptr);
}

int32_t P2PTunnelAgent_ServiceMapping(int32_t SID, uint16_t localPort, const char* serviceID) {
    if (serviceID == nullptr || serviceID[0] == '\0' ||
        strnlen(serviceID, kServiceIdSize) > kMaxServiceIdLength) {
        return TUNNEL_ER_INVALID_ARG;
    }
    return P2PTunnelAgent_PortMapping_Interal(SID, localPort, 0, serviceID);
}

void P2PTunnelAgent_StopPortMapping(uint32_t index) {
    P2PTunnelAgent_StopPortMapping_byIndexArray(&index, 1);
}

void P2PTunnelAgent_StopServiceMapping(uint32_t index) {
    P2PTunnelAgent_StopPortMapping_byIndexArray(&index, 1);
}

int32_t P2PTunnelAgent_StopPortMapping_byIndexArray(uint32_t* indexArray, uint32_t count) {
    if (gbFlagTunnelInitialized == 0) return TUNNEL_ER_NOT_INITIALIZED;
    if (indexArray == nullptr || mappings() == nullptr) return TUNNEL_ER_INVALID_ARG;
    const pelx::Lock lock(*gPortMappingNumberLOCK);
    for (uint32_t i = 0; i < count; ++i) {
        if (gPortMappingNumber == 0) return TUNNEL_ER_INVALID_ARG;
        const uint32_t index = indexArray[i];
        if (index >= kMappings) continue;
        st_P2PTunnelAgentLocalSktInfo& mapping = mappings()[index];
        if (mapping.acceptSkt < 0) {
            indexArray[i] = UINT32_MAX;
            continue;
        }
        ReleaseAgentIndex(mapping);
        --gPortMappingNumber;
    }
    return TUNNEL_ER_NoERROR;
}
