// The library's records as script objects: input objects read by property in their record's order, output
// objects written by property. On the script thread, inside one method call.
#ifndef PELX_NAPI_RECORDS_H
#define PELX_NAPI_RECORDS_H

#include <pelx/av.h>
#include <pelx/core.h>
#include <pelx/global.h>
#include <pelx/rdt.h>

#include <tuple>

#include "kinds.h"

namespace pelx::napi {

/// The fields that open both AV start records, read in their order.
template <typename Config>
void ReadStartSession(Scope& scope, napi_value object, Config& config) {
    config.pelx_session_id = GetPropertyUInt32(scope, object, "pelx_session_id");
    config.pelx_channel_id = static_cast<uint8_t>(GetPropertyUInt32(scope, object, "pelx_channel_id"));
    config.timeout_sec = GetPropertyUInt32(scope, object, "timeout_sec");
}

struct LogAttrObject {
    struct Held {
        LogAttr attr;
        Text path;
    };
    static Held Read(Scope& scope, napi_value object);
    static std::tuple<LogAttr> Pass(Held& held) { return {held.attr}; }
};

struct ConnectOptionObject {
    using Held = st_ConnectOption;
    static Held Read(Scope& scope, napi_value object);
    static std::tuple<const st_ConnectOption*> Pass(Held& held) { return {&held}; }
};

struct ConnectInputObject {
    using Held = PELXConnectInput;
    static Held Read(Scope& scope, napi_value object);
    static std::tuple<const PELXConnectInput*> Pass(Held& held) { return {&held}; }
};

struct CheckInputObject {
    using Held = PELXCheckDeviceInput;
    static Held Read(Scope& scope, napi_value object);
    static std::tuple<const PELXCheckDeviceInput*> Pass(Held& held) { return {&held}; }
};

struct CheckOutputObject {
    struct Held {
        napi_value object;
        PELXCheckDeviceOutput output;
    };
    static Held Read(Scope&, napi_value object) { return {object, {}}; }
    static std::tuple<PELXCheckDeviceOutput*> Pass(Held& held) { return {&held.output}; }
    static void Write(Scope& scope, Held& held, int32_t code);
};

struct SessionInfoObject {
    struct Held {
        napi_value object;
        st_SInfoEx info;
    };
    static Held Read(Scope&, napi_value object);
    static std::tuple<st_SInfoEx*> Pass(Held& held) { return {&held.info}; }
    static void Write(Scope& scope, Held& held, int32_t code);
};

struct ClientStartObject {
    struct Held {
        AVClientStartInConfig config;
        Text account, password, cipher_suites;
    };
    static Held Read(Scope& scope, napi_value object);
    static std::tuple<const AVClientStartInConfig*> Pass(Held& held) { return {&held.config}; }
};

struct ClientStartResultObject {
    struct Held {
        napi_value object;
        AVClientStartOutConfig config;
    };
    static Held Read(Scope&, napi_value object);
    static std::tuple<AVClientStartOutConfig*> Pass(Held& held) { return {&held.config}; }
    static void Write(Scope& scope, Held& held, int32_t code);
};

struct RdtStatusObject {
    struct Held {
        napi_value object;
        st_RDT_Status status;
    };
    static Held Read(Scope&, napi_value object) { return {object, {}}; }
    static std::tuple<st_RDT_Status*> Pass(Held& held) { return {&held.status}; }
    static void Write(Scope& scope, Held& held, int32_t code);
};

/// The answer of a JSON request: its compact text on success; the answer is released in every case.
struct JsonResponse {
    struct Held {
        napi_value array;
        QOVAJsonObject* response;
    };
    static Held Read(Scope&, napi_value array) { return {array, nullptr}; }
    static std::tuple<QOVAJsonObject**> Pass(Held& held) { return {&held.response}; }
    static void Write(Scope& scope, Held& held, int32_t code);
};

/// The identities a device lists, one text an element.
struct IdentityList {
    struct Held {
        napi_value array;
        AvIdentity* identities;
        uint32_t count;
    };
    static Held Read(Scope&, napi_value array) { return {array, nullptr, 0}; }
    static std::tuple<AvIdentity**, uint32_t*> Pass(Held& held) { return {&held.identities, &held.count}; }
    static void Write(Scope& scope, Held& held, int32_t code);
};

/// A device's ability, as text.
struct AbilityText {
    struct Held {
        napi_value array;
        uint8_t* ability;
        uint32_t size;
    };
    static Held Read(Scope&, napi_value array) { return {array, nullptr, 0}; }
    static std::tuple<uint8_t**, uint32_t*> Pass(Held& held) { return {&held.ability, &held.size}; }
    static void Write(Scope& scope, Held& held, int32_t code);
};

}  // namespace pelx::napi

#endif
