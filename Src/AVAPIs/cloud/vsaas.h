// The one cloud-recording interface: the endpoint that it stores, the application's two callbacks, and
// the references that keep it alive while a notification runs. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "cloud/cloud.h"
#include "curlHttps.h"
#include "pelx/av.h"
#include "sync.h"

/// The stored texts hold at most one character less.
constexpr size_t kVSaaSTextSize = 1024;

struct VSaaSDevicePrivate {
    VSaaSInterface parent;
    char cloud_rec_ep_url[kVSaaSTextSize];     ///< Empty when none is set. Under text_lock.
    char cloud_rec_ep_header[kVSaaSTextSize];  ///< A JSON object of names and values, or empty. Under
                                               ///< text_lock.
    OnVSaaSConfigChangedCb config_callback;
    OnVSaaSUpdateContractInfoCb contract_callback;
    /// Held while a text is copied in or out, so that nobody reads one half written.
    pelx::Mutex text_lock;
    /// Held for a whole set, so that the configuration callbacks come in the order of the changes.
    pelx::Mutex set_lock;
    /// The module's, and one for each notification in progress; the last one frees the interface.
    std::atomic<int32_t> references;
};
static_assert(std::is_standard_layout_v<VSaaSDevicePrivate> && offsetof(VSaaSDevicePrivate, parent) == 0);

/// The endpoint as it was at one moment.
struct VSaaSEndpoint {
    char url[kVSaaSTextSize];
    char header[kVSaaSTextSize];
};

PELX_BEGIN_EXPORTS

/// 0, -20003 without memory, -20000 for a configuration that is no set-endpoint request with texts of at
/// most 1023 characters. The interface is handed out with one reference, the caller's.
int32_t NewVSaaSInterface(VSaaSInterface** vsaas_interface, const char* config,
                          OnVSaaSConfigChangedCb config_callback,
                          OnVSaaSUpdateContractInfoCb contract_callback);
/// Drops the caller's reference; nothing for null.
void DeleteVSaaSInterface(VSaaSInterface* vsaas_interface);

int32_t VSaaSSetConfig(VSaaSInterface* vsaas_interface, const char* json_data, uint8_t* config);
int32_t VSaaSGetConfig(VSaaSInterface* vsaas_interface, uint8_t* config);
int32_t CloudEventNotify(VSaaSInterface* vsaas_interface, QOVAJsonObject* attributes, uint32_t timeout_msec,
                         uint32_t* abort_flag);

/// Adds a line "name: value" for each member of the header text; 0, -20000 or -20003.
int32_t HttpsAddVaasHeader(CurlHandle_t* request, const char* header);
/// The AV code of a cloud-recording server's error answer.
int32_t parseVsaasServerError(const char* answer);

PELX_END_EXPORTS

namespace pelx::av {

inline VSaaSDevicePrivate* implementationOf(VSaaSInterface* vsaas) {
    return reinterpret_cast<VSaaSDevicePrivate*>(vsaas);
}

/// A copy of the stored texts.
void readEndpoint(VSaaSDevicePrivate& vsaas, VSaaSEndpoint& endpoint);

/// The module's interface with one more reference, for as long as this lives; empty when none.
class [[nodiscard]] VSaaSHold {
public:
    VSaaSHold();
    VSaaSHold(const VSaaSHold&) = delete;
    VSaaSHold& operator=(const VSaaSHold&) = delete;
    ~VSaaSHold() { DeleteVSaaSInterface(held_); }

    explicit operator bool() const { return held_ != nullptr; }
    VSaaSInterface* get() const { return held_; }

private:
    VSaaSInterface* held_;
};

/// The module's end: its interface goes, once no notification uses it.
void releaseVSaaS();

}  // namespace pelx::av
