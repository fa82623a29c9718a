// The connection object: its making, with the channel that its security mode asks for, and its end. The
// starting thread makes it; the last reference to its AV index ends it, on whichever thread drops that.
#include "connection/av_conn.h"

#include <openssl/crypto.h>

#include <utility>

#include "allocation.h"
#include "module/av_module.h"
#include "pelx/core/session.h"
#include "qova_log.h"
#include "scope.h"

namespace {

constexpr pelx::LogSource kLog{MODULE_AV, "AV"};

constexpr int32_t kServerService = 1;

bool isDtlsMode(AvSecurityMode mode) {
    return mode == AV_SECURITY_DTLS || mode == AV_SECURITY_AUTO;
}

/// The DTLS channel of the role: the server looks keys up, the client brings its own.
int32_t makeDtlsChannel(AVConn* conn, AvAuthType authType, int32_t serviceType, int32_t SID, uint8_t channel,
                        const char* account, const char* password, const char* cipherSuites) {
    if (serviceType == kServerService) {
        return ServerDTLSChannelNew(SID, channel, cipherSuites, ServerPSKAuthCallBackFn, conn,
                                    &conn->channelInterface);
    }
    char identity[kDtlsIdentitySize] = {};
    char key[kDtlsKeySize + 1] = {};
    const auto forget = pelx::ScopeExit([&key] { OPENSSL_cleanse(key, sizeof key); });
    int32_t result = AVPrepareIdentity(account, SID, authType, identity, sizeof identity);
    if (result == 0) result = AVPreparePsk(password, SID, authType, key);
    if (result != 0) return result;
    return ClientDTLSChannelNew(SID, channel, identity, key, cipherSuites, &conn->channelInterface);
}

constexpr IVemroAVInner kOperations{
    {_avListen, _avConnect, _avStop, _avExit, _avSet, _avGet, _avSendData, _avRecvData, _avSendIO,
     _avSendRequest, _avRecvIO, _avCleanBuf, _avSendIOExit},
    _avSetInner,
    _avStopInner,
};

}  // namespace

int32_t AVConn_construct(AVConn* conn, AvSecurityMode mode, AvAuthType authType, int32_t serviceType,
                         int32_t SID, uint8_t channel, const char* account, const char* password,
                         const char* cipherSuites, int32_t acceptEmptyPassword) {
    if (mode > AV_SECURITY_LEGACY) return AV_ER_INVALID_ARG;
    AvSecurityMode used = mode;
    int32_t result = 0;
    if (isDtlsMode(mode)) {
        result = makeDtlsChannel(conn, authType, serviceType, SID, channel, account, password, cipherSuites);
        // The automatic mode settles for plain where DTLS cannot be had.
        if (mode == AV_SECURITY_AUTO && result == AV_ER_DTLS_UNAVAILABLE) used = AV_SECURITY_SIMPLE;
    }
    if (!isDtlsMode(used)) result = PELXChannelNew(serviceType, SID, channel, &conn->channelInterface);
    conn->securityMode = used;
    if (conn->channelInterface == nullptr) return result != 0 ? result : AV_ER_MEM_INSUFF;

    conn->avInterface = kOperations;
    conn->gnLoginSerialNoCount = 0;
    conn->enable_two_way_stream = 0;
    conn->accept_empty_password = acceptEmptyPassword;
    conn->avUserConfig = AVUserConfig_t{};
    // Without its record KUVE reads as off, which is all that a connection loses then.
    if (!__initKUVEConfig(&conn->avKUVEConfig, qova_platform_GetTickCount()))
        LOG_W("no memory for the KUVE state of SID[%d] CH[%d]", SID, channel);
    return 0;
}

void AVConn_deconstruct(AVConn* conn) {
    // A read thread that ended with nobody waiting for it is joined here, before its record goes.
    if (conn->bReadThreadRunning.load() == 0) conn->readThread.join();
    if (conn->channelInterface != nullptr) {
        if (isDtlsMode(conn->securityMode)) {
            DTLSChannelRelease(conn->channelInterface);
        } else {
            PELXChannelRelease(conn->channelInterface);
        }
        conn->channelInterface = nullptr;
    }
    // A start that never released its state leaves it to the end of the object.
    if (conn->avInfo.m_bInfoReady) __unInitAVConnAVInfo(conn);
    qova_platform_free(std::exchange(conn->account_or_identity, nullptr));
    __releaseKUVEConfig(std::exchange(conn->avKUVEConfig, nullptr));
}

int32_t AVConnectionNew(AvSecurityMode mode, AvAuthType authType, int32_t serviceType, int32_t SID,
                        uint8_t channel, const char* account, const char* password, const char* cipherSuites,
                        int32_t acceptEmptyPassword, IVemroAV** out) {
    AVConn* conn = pelx::create<AVConn>();
    if (conn == nullptr) return AV_ER_MEM_INSUFF;
    const int32_t result = AVConn_construct(conn, mode, authType, serviceType, SID, channel, account,
                                            password, cipherSuites, acceptEmptyPassword);
    if (result != 0) {
        AVConnectionRelease(conn);
        return result;
    }
    LOG_D("AVConnectionNew SID[%d] ChID[%d] [%p]", SID, channel, static_cast<void*>(conn));
    *out = &conn->avInterface.av;
    return 0;
}

void AVConnectionRelease(AVConn* conn) {
    if (conn == nullptr) return;
    AVConn_deconstruct(conn);
    pelx::destroy(conn);
}

int32_t IVemroAVNew(AvSecurityMode mode, AvAuthType authType, int32_t serviceType, int32_t SID,
                    uint8_t channel, const char* account, const char* password, const char* cipherSuites,
                    int32_t acceptEmptyPassword, IVemroAV** out) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    if (out == nullptr) return AV_ER_INVALID_ARG;
    const int32_t status = PELX_Check_Session_Status(SID);
    if (status != 0) return pelx::av::sessionFate(status);
    return AVConnectionNew(mode, authType, serviceType, SID, channel, account, password, cipherSuites,
                           acceptEmptyPassword, out);
}

int32_t IVemroAVDelete(IVemroAV* av) {
    if (!_IsAvInitialized()) return AV_ER_NOT_INITIALIZED;
    if (av == nullptr) return AV_ER_INVALID_ARG;
    pelx::av::destroyConnection(av);
    return 0;
}

int32_t pelx::av::sessionFate(const AVConn* conn) {
    const AVInfo_t& info = conn->avInfo;
    const int32_t status = PELX_Check_Session_Status(info.m_nSID);
    if (info.m_bExit != 0 || status == PELX_ER_SESSION_CLOSE_BY_REMOTE) return AV_ER_SESSION_CLOSE_BY_REMOTE;
    if (info.m_bAbortedSess != 0 || status == PELX_ER_REMOTE_TIMEOUT_DISCONNECT)
        return AV_ER_REMOTE_TIMEOUT_DISCONNECT;
    if (info.m_bInvalidSID != 0 || status == PELX_ER_INVALID_SID) return AV_ER_INVALID_SID;
    return 0;
}

void pelx::av::destroyConnection(IVemroAV* av) {
    // Answered AV_ER_INVALID_ARG when the application stopped it already, which is the usual case.
    // While the module ends the public stop refuses, and a start that fails then still has its
    // threads to wait for: the module's own stop does that.
    if (av->Stop(av) == AV_ER_NOT_INITIALIZED)
        reinterpret_cast<IVemroAVInner*>(av)->StopInner(av, AV_STOP_BY_SDK);
    AVConnectionRelease(avConnOf(av));
}

void avConnectionLock(AVConn* conn) {
    conn->avConnLock.lock();
}

void avConnectionUnlock(AVConn* conn) {
    conn->avConnLock.unlock();
}
