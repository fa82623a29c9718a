// The server's check of a login, its answer and the two-way decision. The read thread, under the
// connection lock; the DTLS handshake reaches the lookups from the starting thread.
#pragma once

#include <cstdint>

#include "connection/av_conn.h"
#include "message/login.h"
#include "pelx/av.h"

/// A login datagram of `size` bytes, old head and body, with its op code. The answer's write result, 0
/// when the answer was queued, the session status when it is negative, or -1 when no answer is due.
int32_t _avProcessLoginPacket(AVConn* thiz, const uint8_t* datagram, int32_t size, uint16_t opCode);

/// 1 when the client's password field matches what the application's lookup gives, else 0. The field is
/// the whole login field as read, kLoginFieldWide bytes: a token login compares all 32 bytes of a digest.
int32_t ServerExAuthCheck(AVConn* thiz, const char* account, const char* clientPassword);

// The adapters that the connection calls, which reach the application's callbacks of the start.
int32_t IVemroAuthCallBackFn(IVemroAV* av, const char* account, const char* password);
int32_t IVemroPasswordAuthCallBackFn(IVemroAV* av, const char* account, char* password, uint32_t size);
int32_t IVemroTokenAuthCallBackFn(IVemroAV* av, const char* identity, char* token, uint32_t size);

/// Whether both sides allow two-way streaming. Takes the connection lock.
bool _check_enable_two_way_streaming(AVConn* thiz);
bool _remote_enable_two_way(AVConn* thiz);
bool _local_enable_two_way(AVConn* thiz);

namespace pelx::av {

/// A login as either protocol's handler takes it: the packet path switches to the packet protocol, the
/// frame path answers in the frame protocol's form. Results as _avProcessLoginPacket's.
int32_t processLogin(AVConn* thiz, const uint8_t* datagram, int32_t size, uint16_t opCode, LoginPath path);

/// The application's callbacks of one server start, which the adapters find by the connection. The start
/// keeps it alive while it runs: the lookups are asked only before the login is settled.
struct ServerLookups {
    IVemroAV* av = nullptr;
    authFn legacy = nullptr;
    avPasswordAuthFn password = nullptr;
    avTokenAuthFn token = nullptr;
    ServerLookups* next = nullptr;
};

/// Makes the start's callbacks known to the adapters for as long as it lives.
class [[nodiscard]] ServerLookupsScope {
public:
    explicit ServerLookupsScope(ServerLookups& lookups);
    ~ServerLookupsScope();
    ServerLookupsScope(const ServerLookupsScope&) = delete;
    ServerLookupsScope& operator=(const ServerLookupsScope&) = delete;

private:
    ServerLookups& lookups_;
};

}  // namespace pelx::av
