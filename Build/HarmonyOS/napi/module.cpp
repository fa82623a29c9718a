// The module "entry": its registration when the library is loaded into a script runtime, and the method
// table. Registration runs on the loading thread; the methods on the script thread that calls them.
#include <pelx/av.h>
#include <pelx/core.h>
#include <pelx/global.h>
#include <pelx/rdt.h>
#include <pelx/tunnel.h>
#include <pelx/tunnel_agent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "credentials.h"
#include "handover.h"
#include "method.h"
#include "records.h"
#include "server.h"
#include "state.h"
#include "tunnel_status.h"

namespace pelx::napi {
namespace {

constexpr int kModuleVersion = 1;
constexpr uint32_t kLanSearchRecordBytes = sizeof(st_LanSearchInfo);
constexpr uint32_t kDeviceSearchRecordBytes = sizeof(st_SearchDeviceInfo);
static_assert(kLanSearchRecordBytes == 42 && kDeviceSearchRecordBytes == 208);

/// A search method: the records for nArrayLen results, one result object for each record filled.
template <typename Record, typename Search, typename Describe>
napi_value searchMethod(napi_env env, napi_callback_info info, Search search, Describe describe) {
    napi_value argv[3] = {};
    FetchArguments(env, info, argv, 3);
    Scope scope(env);
    napi_value results = argv[0];
    const int32_t count = GetInt32(scope, argv[1]);
    const int32_t option = GetInt32(scope, argv[2]);
    Record* records =
        count < 1 ? nullptr : static_cast<Record*>(std::calloc(static_cast<size_t>(count), sizeof(Record)));
    const int32_t found = search(records, count, option);
    for (int32_t i = 0; records != nullptr && i < found && i < count; ++i) {
        napi_value object = nullptr;
        napi_create_object(env, &object);
        describe(scope, object, records[i]);
        SetArrayElement(scope, results, static_cast<uint32_t>(i), object);
    }
    SafeFree(records);
    return scope.finish(NAPIInt32(env, found));
}

napi_value lanSearch(napi_env env, napi_callback_info info) {
    return searchMethod<st_LanSearchInfo>(
        env, info, PELX_Lan_Search, [](Scope& scope, napi_value object, const st_LanSearchInfo& found) {
            SetPropertyField(scope, object, "UID", found.UID, sizeof found.UID);
            SetPropertyField(scope, object, "IP", found.IP, sizeof found.IP);
            SetPropertyUInt32(scope, object, "port", found.port);
        });
}

napi_value searchDeviceResult(napi_env env, napi_callback_info info) {
    return searchMethod<st_SearchDeviceInfo>(
        env, info, PELX_Search_Device_Result,
        [](Scope& scope, napi_value object, const st_SearchDeviceInfo& found) {
            SetPropertyField(scope, object, "UID", found.UID, sizeof found.UID);
            SetPropertyField(scope, object, "IP", found.IP, sizeof found.IP);
            SetPropertyField(scope, object, "DeviceName", found.DeviceName, sizeof found.DeviceName);
            SetPropertyUInt32(scope, object, "port", found.port);
            SetPropertyInt32(scope, object, "nNew", found.nNew);
        });
}

napi_value avInitializeMethod(napi_env env, napi_callback_info info) {
    napi_value argv[1] = {};
    FetchArguments(env, info, argv, 1);
    Scope scope(env);
    const int32_t result = avInitialize(GetInt32(scope, argv[0]));
    if (result >= 0) {
        PrepareAvState(env, result);
        PrepareHandOver(env);
    }
    return scope.finish(NAPIInt32(env, result));
}

void deInitialize(void* result) {
    *static_cast<int32_t*>(result) = avDeInitialize();
}

napi_value avDeInitializeMethod(napi_env env, napi_callback_info) {
    // The end stops every connection, whose read thread may be inside a request that asks the script.
    int32_t result = 0;
    RunAway(deInitialize, &result);
    ReleaseAvState();
    ThrowKeptException(env);
    return NAPIInt32(env, result);
}

/// The initialises that callbacks may follow keep the environment first, whatever their result.
template <auto Function, typename... Kinds>
napi_value savingEnvironment(napi_env env, napi_callback_info info) {
    SaveEnvironment(env);
    PrepareHandOver(env);
    return Method<Function, Kinds...>(env, info);
}

using I32 = Int32<>;
using U32 = UInt32<>;
using RawI32 = RawInt32<>;
using RawU32 = RawUInt32<>;
using RawU8 = RawUInt32<uint8_t>;
using RawU16 = RawUInt32<uint16_t>;
using FrameSize = OutNumber<int32_t, uint32_t>;

#define PELX_ROW(name, ...) \
    { #name, nullptr, __VA_ARGS__, nullptr, nullptr, nullptr, napi_default, nullptr }
#define PELX_PLAIN(name, ...) PELX_ROW(name, Method<&name __VA_OPT__(, ) __VA_ARGS__>)

const napi_property_descriptor kMethods[] = {
    PELX_PLAIN(QOVA_SDK_Set_Region_Code, String),
    PELX_PLAIN(QOVA_Set_Log_Attr, LogAttrObject),
    PELX_PLAIN(PELX_Set_Log_Attr, LogAttrObject),
    PELX_PLAIN(PELX_Setup_Session_Alive_Timeout, RawU32),
    PELX_PLAIN(PELX_Initialize2, RawU16),
    PELX_PLAIN(PELX_DeInitialize),
    PELX_PLAIN(PELX_Get_Version_String),
    PELX_ROW(PELX_Lan_Search, lanSearch),
    PELX_PLAIN(PELX_Connect_Stop_BySID, I32),
    PELX_PLAIN(PELX_Session_Close, I32),
    PELX_PLAIN(PELX_Get_SessionID),
    PELX_PLAIN(PELX_Connect_ByUIDEx, String, I32, ConnectInputObject),
    PELX_PLAIN(PELX_Connect_ByUID_Parallel, String, I32),
    PELX_PLAIN(PELX_Session_Check_Ex, I32, SessionInfoObject),
    PELX_PLAIN(PELX_Session_Get_Free_Channel, I32),
    PELX_PLAIN(PELX_Session_Channel_OFF, I32, Int32<uint8_t>),
    PELX_PLAIN(PELX_WakeUp_Setup_Auto_WakeUp, I32),
    PELX_PLAIN(PELX_Search_Device_Start, I32, I32),
    PELX_ROW(PELX_Search_Device_Result, searchDeviceResult),
    PELX_PLAIN(PELX_Search_Device_Stop),
    PELX_PLAIN(PELX_Setup_P2PConnection_Timeout, RawU32),
    PELX_PLAIN(PELX_Check_Device_OnlineEx, String, CheckInputObject, CheckOutputObject, RawU32, Flag),
    PELX_PLAIN(PELX_Set_Connection_Option, ConnectOptionObject),
    PELX_PLAIN(PELX_Setup_LANConnection_Timeout, RawU32),
    PELX_PLAIN(PELX_Set_Max_Session_Number, RawI32),
    PELX_PLAIN(PELX_Session_Read, RawI32, Bytes, RawU32, RawU8),
    PELX_PLAIN(PELX_Session_Write, RawI32, Bytes, RawU8),
    PELX_PLAIN(PELX_Session_Channel_ON, RawI32, RawU8),
    PELX_PLAIN(PELX_Session_Channel_Check_ON_OFF, RawI32, RawU8),
    PELX_PLAIN(PELX_Set_Partial_Encryption, RawI32, RawU8),
    PELX_PLAIN(PELX_TCPRelayOnly_TurnOn),
    PELX_PLAIN(PELX_ReInitSocket, RawU16),
    PELX_PLAIN(PELX_Set_LanSearchPort, RawU32),
    PELX_PLAIN(PELX_Set_Master_Pub_Key, String),
    PELX_PLAIN(AV_Set_Log_Attr, LogAttrObject),
    PELX_ROW(avInitialize, avInitializeMethod),
    PELX_ROW(avDeInitialize, avDeInitializeMethod),
    PELX_PLAIN(avGetAVApiVersionString),
    PELX_PLAIN(avClientRequestChangeServerPassword, AvIndex, String, String, String, OutText<9, true>, U32),
    PELX_PLAIN(avClientStartEx, ClientStartObject, ClientStartResultObject),
    PELX_PLAIN(avClientSetRecvBufMaxSize, AvIndex, U32),
    PELX_PLAIN(avSendIOCtrlExit, AvIndex),
    PELX_PLAIN(avClientStop, AvIndex),
    PELX_PLAIN(avClientExit, I32, UInt32<uint8_t>),
    PELX_ROW(avServStop, AvServStop),
    PELX_PLAIN(avServExit, ExitSession, UInt32<uint8_t>),
    PELX_PLAIN(avSendAudioData, AvIndex, Bytes, Bytes),
    PELX_PLAIN(avSendIOCtrl, AvIndex, U32, Bytes),
    PELX_PLAIN(avRecvIOCtrl, AvIndex, OutNumber<uint32_t>, Bytes, U32),
    PELX_PLAIN(avClientCleanVideoBuf, AvIndex),
    PELX_PLAIN(avRecvFrameData2, AvIndex, Bytes, FrameSize, FrameSize, Bytes, FrameSize, OutNumber<uint32_t>),
    PELX_ROW(avServStartEx, AvServStartEx),
    PELX_PLAIN(avServSetResendSize, AvIndex, U32),
    PELX_PLAIN(avSendFrameData, AvIndex, Bytes, Bytes),
    PELX_PLAIN(avServResetBuffer, AvIndex, Int32<AV_RESET_TARGET>, U32),
    PELX_PLAIN(avClientCleanAudioBuf, AvIndex),
    PELX_PLAIN(avSendJSONCtrlRequest, AvIndex, String, JsonResponse, U32),
    PELX_PLAIN(avClientCleanBuf, AvIndex),
    PELX_PLAIN(avClientCleanLocalBuf, AvIndex),
    PELX_PLAIN(avClientCleanLocalVideoBuf, AvIndex),
    PELX_PLAIN(avClientRecvBufUsageRate, AvIndex),
    PELX_PLAIN(avClientRequestTokenWithIdentity, AvIndex, String, String, OutText<1024>, OutNumber<int32_t>,
               U32),
    PELX_PLAIN(avClientRequestDeleteTokenWithIdentity, AvIndex, String, OutNumber<int32_t>, U32),
    PELX_PLAIN(avClientRequestIdentityArray, AvIndex, IdentityList,
               OutNumber<int32_t, int32_t, When::kNotNegative>, U32),
    PELX_PLAIN(avClientRequestServerAbility, AvIndex, AbilityText, U32),
    PELX_PLAIN(avRecvAudioData, AvIndex, Bytes, Bytes, OutNumber<uint32_t>),
    PELX_PLAIN(avSetAudioLostCondition, AvIndex, I32),
    PELX_PLAIN(P2PTunnel_Version_String),
    PELX_PLAIN(P2PTunnel_Set_Log_Attr, LogAttrObject),
    PELX_PLAIN(P2PTunnelSetConnectionOption, RawInt32<P2PTunnelConnectionType>),
    PELX_PLAIN(P2PTunnel_LastIOTime, RawI32),
    PELX_PLAIN(P2PTunnel_SetBufSize, RawI32, RawI32),
    PELX_PLAIN(P2PTunnel_SetTcpRecvBufSize, RawU32),
    PELX_ROW(P2PTunnelAgentInitialize, savingEnvironment<&P2PTunnelAgentInitialize, RawU32>),
    PELX_ROW(P2PTunnelAgentInitialize2, savingEnvironment<&P2PTunnelAgentInitialize2, RawU32, RawU8>),
    PELX_ROW(P2PTunnelAgentDeInitialize, TunnelAgentDeInitialize),
    PELX_PLAIN(P2PTunnelAgent_GetFreeSession),
    PELX_ROW(P2PTunnelAgent_Connect_Ex, TunnelConnectEx),
    PELX_ROW(P2PTunnelAgent_Attach_Connect_Ex, TunnelAttachConnectEx),
    PELX_ROW(P2PTunnelAgent_Connect_Parallel_Ex, TunnelConnectParallelEx),
    PELX_PLAIN(P2PTunnelAgent_Disconnect, RawI32),
    PELX_PLAIN(P2PTunnelAgent_Abort, RawI32),
    PELX_PLAIN(P2PTunnelAgent_PortMapping, RawI32, RawU16, RawU16),
    PELX_PLAIN(P2PTunnelAgent_ServiceMapping, RawI32, RawU16, String),
    PELX_PLAIN(P2PTunnelAgent_StopPortMapping, RawU32),
    PELX_PLAIN(P2PTunnelAgent_StopServiceMapping, RawU32),
    PELX_PLAIN(P2PTunnelAgent_StopPortMapping_byIndexArray, UInt32List),
    PELX_ROW(P2PTunnelAgent_GetStatus, TunnelGetStatus),
    PELX_PLAIN(P2PTunnelAgent_Connect_Stop, String),
    PELX_PLAIN(P2PTunnelAgent_Connect_Stop_Parallel, String, RawI32),
    PELX_PLAIN(P2PTunnelAgent_Attach_Connect_Stop, RawI32, RawI32),
    PELX_ROW(RDT_Client_Create, RdtClientCreate),
    PELX_PLAIN(RDT_GetRDTApiVersionString),
    PELX_PLAIN(RDT_Set_Max_Channel_Number, RawU32),
    PELX_ROW(RDT_Initialize, savingEnvironment<&RDT_Initialize>),
    PELX_PLAIN(RDT_DeInitialize),
    PELX_PLAIN(RDT_Create_Exit, RawI32, RawU8),
    PELX_PLAIN(RDT_Destroy, RawI32),
    PELX_PLAIN(RDT_Abort, RawI32),
    PELX_PLAIN(RDT_Set_Max_SendBuffer_Size, RawI32, RawI32),
    PELX_PLAIN(RDT_Flush, RawI32),
    PELX_PLAIN(RDT_Write, RawI32, Bytes),
    PELX_PLAIN(RDT_Read, RawI32, Bytes, RawI32),
    PELX_PLAIN(RDT_Status_Check, RawI32, RdtStatusObject),
    PELX_PLAIN(RDT_Set_Log_Path, String, RawI32),
    PELX_PLAIN(RDT_Set_Log_Attr, LogAttrObject),
    PELX_PLAIN(RDT_Set_MaxPacketDataSize, RawU32),
};

#undef PELX_PLAIN
#undef PELX_ROW

napi_value Init(napi_env env, napi_value exports) {
    LearnTypedArrayRule(env);
    napi_property_descriptor methods[std::size(kMethods)];
    std::copy(std::begin(kMethods), std::end(kMethods), methods);
    napi_define_properties(env, exports, std::size(methods), methods);
    return exports;
}

napi_module demoModule = {kModuleVersion, 0, nullptr, Init, "entry", nullptr, {}};

/// Without a script runtime in the process there is nothing to register with.
__attribute__((constructor)) void RegisterEntryModule() {
    if (napi_module_register != nullptr) napi_module_register(&demoModule);
}

}  // namespace

void FetchArguments(napi_env env, napi_callback_info info, napi_value* argv, size_t count) {
    size_t argc = count;
    napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
}

}  // namespace pelx::napi
