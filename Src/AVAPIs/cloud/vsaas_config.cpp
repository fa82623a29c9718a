// Cloud recording's configuration: the module's interface, made before avInitialize and ended with the
// module, and the endpoint that the application or a client sets and reads. Any thread; a client's set
// and get come on its connection's read thread.
#include <cstring>

#include "allocation.h"
#include "bytes.h"
#include "cloud/vsaas.h"
#include "module/av_module.h"
#include "owned_json.h"
#include "qova_log.h"

using namespace pelx;

namespace {

constexpr LogSource kLog{MODULE_AV, "AV"};

constexpr int32_t kConfigRefused = -1;
constexpr int32_t kOrvilaNoMemory = 1;

/// Guards the module's interface pointer and the references taken through it.
Mutex gVSaaSLock;
VSaaSInterface* gbVSaaSInterface = nullptr;

/// Frees a parsed request's content whatever its type.
struct ParsedRequest {
    ParsedRequest(const ParsedRequest&) = delete;
    ParsedRequest& operator=(const ParsedRequest&) = delete;
    explicit ParsedRequest(const char* text) : result(JsonRequestParser(text, &content, &type)) {}
    ~ParsedRequest() { JsonContentRelease(type, content); }

    JsonMsgType type = APP_UNKNOW_TYPE;
    JsonVsaasInfo* content = nullptr;
    int32_t result;
};

bool fits(const char* text) {
    return text == nullptr || std::strlen(text) < kVSaaSTextSize;
}

/// Measured by the texts themselves: the content's length fields stop at 16 bits.
bool fitsTheStore(const JsonVsaasInfo& endpoint) {
    return endpoint.url != nullptr && fits(endpoint.url) && fits(endpoint.header_json);
}

size_t lengthOf(const char* text) {
    return text != nullptr ? std::strlen(text) : 0;
}

void store(VSaaSDevicePrivate& vsaas, const JsonVsaasInfo& endpoint) {
    const Lock texts(vsaas.text_lock);
    copyText(vsaas.cloud_rec_ep_url, endpoint.url);
    if (endpoint.header_json != nullptr) copyText(vsaas.cloud_rec_ep_header, endpoint.header_json);
}

/// The endpoint as a JSON object, the header parsed again: null without memory.
QOVAJsonObject* endpointObject(VSaaSDevicePrivate& vsaas) {
    VSaaSEndpoint endpoint;
    av::readEndpoint(vsaas, endpoint);
    OwnedJson object(QOVA_Json_Obj_New_Empty_Obj());
    if (!object || addMember(object.get(), "url", OwnedJson(QOVA_Json_Obj_New_String(endpoint.url))) != 0)
        return nullptr;
    OwnedJson header;
    if (endpoint.header[0] != '\0' && parseJson(endpoint.header, header) == QOVA_JSON_ER_NoERROR &&
        addMember(object.get(), "header", std::move(header)) != QOVA_JSON_ER_NoERROR) {
        return nullptr;
    }
    return object.release();
}

}  // namespace

int32_t NewVSaaSInterface(VSaaSInterface** vsaas_interface, const char* config,
                          OnVSaaSConfigChangedCb config_callback,
                          OnVSaaSUpdateContractInfoCb contract_callback) {
    LOG_D("[%s] enter", __func__);
    if (vsaas_interface == nullptr) return AV_ER_INVALID_ARG;
    Owned<VSaaSDevicePrivate> vsaas = makeOwned<VSaaSDevicePrivate>();
    if (!vsaas) return AV_ER_MEM_INSUFF;
    vsaas->parent = {VSaaSSetConfig, VSaaSGetConfig, CloudEventNotify};
    vsaas->config_callback = config_callback;
    vsaas->contract_callback = contract_callback;
    vsaas->references = 1;

    if (config != nullptr) {
        const ParsedRequest parsed(config);
        if (parsed.result != 0 || parsed.type != APP_SET_CLOUD_RECORDING_ENDPOINT ||
            !fitsTheStore(*parsed.content)) {
            LOG_E("[NewVSaaSInterface] error JsonVsaasInfo format");
            return AV_ER_INVALID_ARG;
        }
        LOG_D("[%s] set cloud recording endpoint url", __func__);
        store(*vsaas, *parsed.content);
    }
    *vsaas_interface = &vsaas.release()->parent;
    return 0;
}

void DeleteVSaaSInterface(VSaaSInterface* vsaas_interface) {
    if (vsaas_interface == nullptr) return;
    VSaaSDevicePrivate* vsaas = av::implementationOf(vsaas_interface);
    if (vsaas->references.fetch_sub(1) == 1) destroy(vsaas);
}

int32_t VSaaSSetConfig(VSaaSInterface* vsaas_interface, const char* json_data, uint8_t* config) {
    LOG_D("[%s] enter", __func__);
    if (vsaas_interface == nullptr) return AV_ER_INVALID_ARG;
    VSaaSDevicePrivate& vsaas = *av::implementationOf(vsaas_interface);
    const Lock order(vsaas.set_lock);

    const auto* endpoint = reinterpret_cast<const JsonVsaasInfo*>(config);
    if (endpoint != nullptr && endpoint->type == APP_SET_CLOUD_RECORDING_ENDPOINT) {
        if (!fitsTheStore(*endpoint)) {
            LOG_E("[VSaaSSetConfig] ERROR! url_length=%zu ,header_json_length=%zu", lengthOf(endpoint->url),
                  lengthOf(endpoint->header_json));
            return kConfigRefused;
        }
        LOG_D("[%s] set cloud recording endpoint url", __func__);
        // A set without a header keeps the one stored.
        store(vsaas, *endpoint);
    }
    if (json_data != nullptr && vsaas.config_callback != nullptr) vsaas.config_callback(json_data);
    return 0;
}

int32_t VSaaSGetConfig(VSaaSInterface* vsaas_interface, uint8_t* config) {
    if (vsaas_interface == nullptr || config == nullptr) return AV_ER_INVALID_ARG;
    // A copy for the asking thread: the interface's own texts may change under the reader.
    thread_local VSaaSEndpoint copy;
    av::readEndpoint(*av::implementationOf(vsaas_interface), copy);
    auto* endpoint = reinterpret_cast<JsonVsaasInfo*>(config);
    endpoint->url = copy.url;
    endpoint->header_json = copy.header;
    endpoint->url_length = static_cast<uint16_t>(std::strlen(copy.url));
    endpoint->header_json_length = static_cast<uint16_t>(std::strlen(copy.header));
    return 0;
}

void pelx::av::readEndpoint(VSaaSDevicePrivate& vsaas, VSaaSEndpoint& endpoint) {
    const Lock texts(vsaas.text_lock);
    std::memcpy(endpoint.url, vsaas.cloud_rec_ep_url, sizeof endpoint.url);
    std::memcpy(endpoint.header, vsaas.cloud_rec_ep_header, sizeof endpoint.header);
}

pelx::av::VSaaSHold::VSaaSHold() {
    const Lock lock(gVSaaSLock);
    held_ = gbVSaaSInterface;
    if (held_ != nullptr) ++implementationOf(held_)->references;
}

void pelx::av::releaseVSaaS() {
    VSaaSInterface* ended = nullptr;
    {
        const Lock lock(gVSaaSLock);
        ended = std::exchange(gbVSaaSInterface, nullptr);
    }
    DeleteVSaaSInterface(ended);
}

VSaaSInterface* getVSaaSInterface() {
    const Lock lock(gVSaaSLock);
    return gbVSaaSInterface;
}

int32_t avEnableVSaaS(const char* /*udid*/, const char* config, OnVSaaSConfigChangedCb config_callback,
                      OnVSaaSUpdateContractInfoCb contract_callback) {
    if (gbFlagAvInitialized != AV_MODULE_OFF) return AV_ER_ALREADY_INITIALIZED;
    if (config_callback == nullptr || contract_callback == nullptr) return AV_ER_INVALID_ARG;
    VSaaSInterface* made = nullptr;
    if (const int32_t error = NewVSaaSInterface(&made, config, config_callback, contract_callback))
        return error;
    VSaaSInterface* replaced = nullptr;
    {
        const Lock lock(gVSaaSLock);
        replaced = std::exchange(gbVSaaSInterface, made);
    }
    DeleteVSaaSInterface(replaced);
    return 0;
}

int32_t OrvilaSetCloudRecordingEndpointCallback(const char* content) {
    const av::VSaaSHold vsaas;
    if (!vsaas) return 0;
    const ParsedRequest parsed(content);
    if (parsed.result != 0) {
        LOG_W("JsonRequestParser error ret[%d]!!", parsed.result);
    } else if (parsed.type == APP_SET_CLOUD_RECORDING_ENDPOINT) {
        vsaas.get()->SetConfig(vsaas.get(), content, reinterpret_cast<uint8_t*>(parsed.content));
    } else {
        LOG_W("@%d JsonRequestParser unknown JSON msg type ret[%d]!!, free and drop", __LINE__, parsed.type);
    }
    return 0;
}

int32_t OrvilaGetCloudRecordingEndpointCallback(const char* /*content*/, QOVAJsonObject** response) {
    const av::VSaaSHold vsaas;
    if (!vsaas || response == nullptr) return 0;
    QOVAJsonObject* endpoint = endpointObject(*av::implementationOf(vsaas.get()));
    if (endpoint == nullptr) return kOrvilaNoMemory;
    *response = endpoint;
    return 0;
}
