// The send functions through which a device's application answers identity-list, ability and JSON control
// requests, inside its callback or later from any thread. Each takes the connection lock while it numbers
// and queues its answer, and answers nothing once its connection has stopped.
#include <cstring>

#include "module/av_module.h"
#include "qova_log.h"
#include "request/device_answers.h"
#include "request/request.h"

namespace {

using namespace pelx;
using namespace pelx::av;

constexpr LogSource kLog{MODULE_AV, "AV"};

/// Runs the answer under the connection lock while the connection is up; its code, or why not.
template <class Answer>
int32_t whileConnected(IVemroAV* av, Answer answer) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    if (av == nullptr) return AV_ER_INVALID_ARG;
    AVConn* conn = avConnOf(av);
    const Lock lock(conn->avConnLock);
    if (!isAVConnConnected(conn) || !conn->avInfo.m_bInfoReady) return AV_ER_INVALID_ARG;
    return answer(conn);
}

int32_t sendIdentities(IVemroAV* av, bool json, const AvIdentity* identities, uint32_t count,
                       int32_t status) {
    if (identities == nullptr && count != 0) return AV_ER_INVALID_ARG;
    return whileConnected(av, [&](AVConn* conn) {
        LOG_D("%s status_code[%d]",
              json ? "HandleServSendIdentityArrayJsonData" : "HandleServSendIdentityArray", status);
        LOG_D("count[%d] identiy_size[%ld]", count, static_cast<long>(sizeof(AvIdentity)));
        return answerIdentities(conn, {json, conn->avInfo.remote_request_serial}, 0, status, identities,
                                count);
    });
}

int32_t sendAbility(IVemroAV* av, bool json, const uint8_t* ability, uint32_t size) {
    if (ability == nullptr) return AV_ER_INVALID_ARG;
    return whileConnected(av, [&](AVConn* conn) {
        return answerAbility(conn, {json, conn->avInfo.remote_request_serial}, 0, ability, size);
    });
}

int32_t sendJson(IVemroAV* av, bool json, const char* text) {
    if (text == nullptr) return AV_ER_INVALID_ARG;
    return whileConnected(av, [&](AVConn* conn) {
        LOG_D("Json answer size[%d]", static_cast<int32_t>(std::strlen(text)));
        return answerJson(conn, {json, conn->avInfo.remote_request_serial}, 0, text);
    });
}

}  // namespace

int32_t HandleServSendIdentityArrayJsonData(IVemroAV* av, const AvIdentity* identities, uint32_t count,
                                            int32_t status_code) {
    return sendIdentities(av, true, identities, count, status_code);
}

int32_t HandleServSendIdentityArray(IVemroAV* av, const AvIdentity* identities, uint32_t count,
                                    int32_t status_code) {
    return sendIdentities(av, false, identities, count, status_code);
}

int32_t HandleServerSendAbilityJsonData(IVemroAV* av, const uint8_t* ability, uint32_t size) {
    return sendAbility(av, true, ability, size);
}

int32_t HandleServerSendAbility(IVemroAV* av, const uint8_t* ability, uint32_t size) {
    return sendAbility(av, false, ability, size);
}

int32_t HandleJsonSendJsonResponse(IVemroAV* av, const char* json) {
    return sendJson(av, true, json);
}

int32_t HandleJsonSendResponse(IVemroAV* av, const char* json) {
    return sendJson(av, false, json);
}
