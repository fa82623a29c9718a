// The library's records as script objects: input objects read by property in their record's order, output
// objects written by property. On the script thread, inside one method call.
#include "records.h"

#include <pelx/json.h>

#include <algorithm>
#include <cstring>

namespace pelx::napi {
namespace {

constexpr uint32_t kConnectInputBytes = 156;
constexpr uint32_t kCheckInputBytes = 148;
constexpr uint32_t kSessionInfoBytes = 160;
constexpr uint32_t kClientStartInBytes = 56;
constexpr uint32_t kClientStartOutBytes = 24;

/// Copies an optional text into a fixed field: at most `limit` bytes, the rest of the field left zero.
void copyField(char* field, size_t limit, const Text& text) {
    if (text) std::memcpy(field, text.get(), std::min(std::strlen(text.get()), limit));
}

/// The device fields that the connect and the online check read alike.
template <typename Record>
void readDeviceFields(Scope& scope, napi_value object, Record& record) {
    record.authentication_type =
        static_cast<PELXAuthenticationType>(GetPropertyInt32(scope, object, "authentication_type"));
    copyField(record.auth_key, sizeof record.auth_key, GetPropertyString(scope, object, "auth_key"));
    copyField(record.device_region, sizeof record.device_region - 1,
              GetPropertyString(scope, object, "device_region"));
}

}  // namespace

LogAttrObject::Held LogAttrObject::Read(Scope& scope, napi_value object) {
    Held held{};
    held.path = GetPropertyString(scope, object, "path");
    held.attr.path = held.path.get();
    held.attr.log_level = static_cast<logLevel_t>(GetPropertyInt32(scope, object, "log_level"));
    held.attr.file_max_size = GetPropertyInt32(scope, object, "file_max_size");
    held.attr.file_max_count = GetPropertyInt32(scope, object, "file_max_count");
    return held;
}

st_ConnectOption ConnectOptionObject::Read(Scope& scope, napi_value object) {
    st_ConnectOption option{};
    option.IsParallel = static_cast<int8_t>(GetPropertyInt32(scope, object, "IsParallel"));
    option.IsLowConnectionBandwidth =
        static_cast<int8_t>(GetPropertyInt32(scope, object, "IsLowConnectionBandwidth"));
    option.IsP2PRequestRoundRobin =
        static_cast<int8_t>(GetPropertyInt32(scope, object, "IsP2PRequestRoundRobin"));
    option.IsNotToCheckLanIpforP2P =
        static_cast<int8_t>(GetPropertyInt32(scope, object, "IsNotToCheckLanIpforP2P"));
    option.IsServer = static_cast<int8_t>(GetPropertyInt32(scope, object, "IsServer"));
    return option;
}

PELXConnectInput ConnectInputObject::Read(Scope& scope, napi_value object) {
    PELXConnectInput input{};
    input.cb = kConnectInputBytes;
    readDeviceFields(scope, object, input);
    input.timeout = static_cast<uint32_t>(GetPropertyInt32(scope, object, "timeout"));
    return input;
}

PELXCheckDeviceInput CheckInputObject::Read(Scope& scope, napi_value object) {
    PELXCheckDeviceInput input{};
    input.cb = kCheckInputBytes;
    readDeviceFields(scope, object, input);
    return input;
}

void CheckOutputObject::Write(Scope& scope, Held& held, int32_t code) {
    if (code != 0) return;
    SetPropertyUInt32(scope, held.object, "Status", held.output.Status);
    SetPropertyUInt32(scope, held.object, "LastLoginTimestamp", held.output.LastLoginTimestamp);
}

SessionInfoObject::Held SessionInfoObject::Read(Scope&, napi_value object) {
    Held held{object, {}};
    held.info.size = kSessionInfoBytes;
    return held;
}

void SessionInfoObject::Write(Scope& scope, Held& held, int32_t code) {
    if (code != 0) return;
    const st_SInfoEx& info = held.info;
    napi_value object = held.object;
    SetPropertyUInt32(scope, object, "Mode", info.Mode);
    SetPropertyInt32(scope, object, "CorD", info.CorD);
    SetPropertyField(scope, object, "UID", info.UID, sizeof info.UID);
    SetPropertyField(scope, object, "RemoteIP", info.RemoteIP, sizeof info.RemoteIP);
    SetPropertyUInt32(scope, object, "RemotePort", info.RemotePort);
    SetPropertyUInt32(scope, object, "TX_Packetcount", info.TX_Packetcount);
    SetPropertyUInt32(scope, object, "RX_Packetcount", info.RX_Packetcount);
    SetPropertyUInt32(scope, object, "PELXVersion", info.PELXVersion);
    SetPropertyUInt32(scope, object, "VID", info.VID);
    SetPropertyUInt32(scope, object, "PID", info.PID);
    SetPropertyUInt32(scope, object, "GID", info.GID);
    SetPropertyUInt32(scope, object, "isSecure", info.isSecure);
    SetPropertyUInt32(scope, object, "LocalNatType", info.LocalNatType);
    SetPropertyUInt32(scope, object, "RemoteNatType", info.RemoteNatType);
    SetPropertyUInt32(scope, object, "RelayType", info.RelayType);
    SetPropertyUInt32(scope, object, "NetState", info.NetState);
    SetPropertyField(scope, object, "RemoteWANIP", info.RemoteWANIP, sizeof info.RemoteWANIP);
    SetPropertyUInt32(scope, object, "RemoteWANPort", info.RemoteWANPort);
    SetPropertyUInt32(scope, object, "isOrvila", info.isOrvila);
    SetPropertyUInt32(scope, object, "isUseAuthkey", info.isUseAuthkey);
}

ClientStartObject::Held ClientStartObject::Read(Scope& scope, napi_value object) {
    Held held{};
    AVClientStartInConfig& config = held.config;
    config.cb = kClientStartInBytes;
    ReadStartSession(scope, object, config);
    held.account = GetPropertyString(scope, object, "account_or_identity");
    held.password = GetPropertyString(scope, object, "password_or_token");
    config.resend = GetPropertyInt32(scope, object, "resend");
    config.security_mode = static_cast<AvSecurityMode>(GetPropertyInt32(scope, object, "security_mode"));
    config.auth_type = static_cast<AvAuthType>(GetPropertyInt32(scope, object, "auth_type"));
    config.sync_recv_data = GetPropertyInt32(scope, object, "sync_recv_data");
    held.cipher_suites = GetPropertyString(scope, object, "dtls_cipher_suites");
    config.account_or_identity = held.account.get();
    config.password_or_token = held.password.get();
    config.dtls_cipher_suites = held.cipher_suites.get();
    return held;
}

ClientStartResultObject::Held ClientStartResultObject::Read(Scope&, napi_value object) {
    Held held{object, {}};
    held.config.cb = kClientStartOutBytes;
    return held;
}

void ClientStartResultObject::Write(Scope& scope, Held& held, int32_t) {
    const AVClientStartOutConfig& config = held.config;
    SetPropertyUInt32(scope, held.object, "server_type", config.server_type);
    SetPropertyInt32(scope, held.object, "resend", config.resend);
    SetPropertyInt32(scope, held.object, "two_way_streaming", config.two_way_streaming);
    SetPropertyInt32(scope, held.object, "sync_recv_data", config.sync_recv_data);
    SetPropertyInt32(scope, held.object, "security_mode", config.security_mode);
}

void RdtStatusObject::Write(Scope& scope, Held& held, int32_t) {
    const st_RDT_Status& status = held.status;
    SetPropertyInt32(scope, held.object, "Timeout", status.Timeout);
    SetPropertyInt32(scope, held.object, "TimeoutThreshold", status.TimeoutThreshold);
    SetPropertyInt32(scope, held.object, "BufSizeInSendQueue",
                     static_cast<int32_t>(status.BufSizeInSendQueue));
    SetPropertyInt32(scope, held.object, "BufSizeInRecvQueue",
                     static_cast<int32_t>(status.BufSizeInRecvQueue));
}

void JsonResponse::Write(Scope& scope, Held& held, int32_t code) {
    // The text belongs to the answer, so the script string is made before the answer goes.
    if (code == 0 && held.response != nullptr) {
        SetArrayElementString(scope, held.array, 0, QOVA_Json_Obj_To_String(held.response));
    }
    if (held.response != nullptr) avFreeJSONCtrlResponse(held.response);
}

void IdentityList::Write(Scope& scope, Held& held, int32_t code) {
    for (uint32_t i = 0; code >= 0 && i < held.count && held.identities != nullptr; ++i) {
        const AvIdentity& identity = held.identities[i];
        SetArrayElementField(scope, held.array, i, identity.identity, sizeof identity.identity);
    }
    if (held.identities != nullptr) avClientFreeIdentityArray(held.identities);
}

void AbilityText::Write(Scope& scope, Held& held, int32_t code) {
    if (code >= 0 && held.ability != nullptr) {
        SetArrayElementField(scope, held.array, 0, reinterpret_cast<const char*>(held.ability), held.size);
    }
    if (held.ability != nullptr) avClientFreeServerAbility(held.ability);
}

}  // namespace pelx::napi
