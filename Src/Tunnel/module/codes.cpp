// The translation of the core's and the stream's result codes into the tunnel's. Any thread.
#include <iterator>

#include "module/state.h"
#include "module/tunnel_log.h"
#include "pelx/rdt.h"

namespace pelx::tunnel {
namespace {

constexpr int32_t kCoreInvalidSid = -14;
constexpr int32_t kCoreClosedByRemote = -22;
constexpr int32_t kCoreRemoteTimeout = -23;

struct CodePair {
    int32_t from;
    int32_t to;
};

constexpr CodePair kRdtCodes[] = {
    {kCoreClosedByRemote, TUNNEL_ER_SESSION_CLOSE_BY_REMOTE},
    {kCoreRemoteTimeout, TUNNEL_ER_REMOTE_TIMEOUT_DISCONNECT},
    {RDT_ER_EXCEED_MAX_CHANNEL, TUNNEL_ER_RDT_EXCEED_MAX_CHANNEL},
    {RDT_ER_MEM_INSUFF, TUNNEL_ER_MEM_INSUFF},
    {RDT_ER_TASK_CREATE_FAIL, TUNNEL_ER_TASK_CREATE_FAIL},
    {RDT_ER_DESTROYED, TUNNEL_ER_RDT_DESTROYED},
    {RDT_ER_TIMEOUT, TUNNEL_ER_TIMEOUT},
    {RDT_ER_INVALID_RDT_ID, TUNNEL_ER_RDT_INVALID_ID},
    {RDT_ER_RECV_DATA_END, TUNNEL_ER_RDT_DATA_END},
    {RDT_ER_REMOTE_ABORT, TUNNEL_ER_REMOTE_ABORT},
    {RDT_ER_CHANNEL_IN_USE, TUNNEL_ER_RDT_CHANNEL_IN_USE},
    {RDT_ER_LOCAL_EXIT, TUNNEL_ER_LOCAL_EXIT},
    {RDT_ER_REMOTE_EXIT, TUNNEL_ER_REMOTE_EXIT},
    {RDT_ER_CREATE_DTLS_FAIL, TUNNEL_ER_CREATE_DTLS_FAIL},
    {RDT_ER_REMOTE_NOT_SUPPORT_DTLS, TUNNEL_ER_REMOTE_NOT_SUPPORT_DTLS},
    {RDT_ER_REMOTE_REQUIRE_DTLS, TUNNEL_ER_REMOTE_REQUIRE_DTLS},
};

constexpr CodePair kCoreCodes[] = {
    {kCoreInvalidSid, TUNNEL_ER_INVALID_SID},
    {kCoreClosedByRemote, TUNNEL_ER_SESSION_CLOSE_BY_REMOTE},
    {kCoreRemoteTimeout, TUNNEL_ER_REMOTE_TIMEOUT_DISCONNECT},
};

template <size_t N>
int32_t translate(const CodePair (&table)[N], int32_t code) {
    for (const CodePair& pair : table) {
        if (pair.from == code) return pair.to;
    }
    return code;
}

}  // namespace

int32_t Translate_PELX_Error_Code(int32_t code) {
    const int32_t result = translate(kCoreCodes, code);
    if (result != code) LOG_E("core code %d becomes %d", code, result);
    return result;
}

int32_t Translate_RDT_Error_Code(int32_t code) {
    const int32_t result = translate(kRdtCodes, code);
    LOG_E("stream code %d becomes %d", code, result);
    return result;
}

}  // namespace pelx::tunnel
