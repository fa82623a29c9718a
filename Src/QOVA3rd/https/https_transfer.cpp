// Performing a request, and reading what came back.
#include "bytes.h"
#include "curl_handle.h"

using namespace pelx;

namespace {

/// Raising the abort flag wakes nobody, so it is looked at this often.
constexpr int kAbortCheckMs = 100;

constexpr long kHttpOk = 200;

bool isRaised(const uint32_t* abortFlag) {
    return abortFlag != nullptr && __atomic_load_n(abortFlag, __ATOMIC_ACQUIRE) == 1;
}

void runTransfer(CURLM* multi, const uint32_t* abortFlag) {
    int running = 0;
    while (!isRaised(abortFlag) && curl_multi_perform(multi, &running) == CURLM_OK && running > 0) {
        if (const CURLMcode error = curl_multi_poll(multi, nullptr, 0, kAbortCheckMs, nullptr)) {
            LOG_HERE("curl_multi_wait() failed, code %d", error);
            return;
        }
    }
}

const char* textInfo(CURL* curl, CURLINFO info) {
    char* text = nullptr;
    curl_easy_getinfo(curl, info, &text);
    return text != nullptr ? text : "";
}

int32_t failure(CURLcode error) {
    LOG_HERE("CURL error code: %d", error);
    return error == CURLE_OPERATION_TIMEDOUT ? HTTPS_ER_TIMEOUT : -static_cast<int32_t>(error);
}

int32_t statusOf(CURL* curl) {
    LOG_D("CURL return_code[%d]", CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != kHttpOk) {
        LOG_D("GET of %s returned http status code %ld\n",
              LoggableUrl(textInfo(curl, CURLINFO_EFFECTIVE_URL)).text(), status);
    }
    return static_cast<int32_t>(status);
}

int32_t outcomeOf(CurlHandle& request) {
    int queued = 0;
    while (const CURLMsg* message = curl_multi_info_read(request.multi_handle.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) {
            LOG_D("error: after curl_multi_info_read(), CURLMsg=%d\n", message->msg);
            continue;
        }
        if (message->data.result != CURLE_OK) return failure(message->data.result);
        copyText(request.recent_visit_ip, textInfo(request.curl.get(), CURLINFO_PRIMARY_IP));
        return statusOf(request.curl.get());
    }
    return 0;
}

}  // namespace

int32_t qovaCurlHttpsPerform(CurlHandle_t* handle, const uint32_t* abort_flag) {
    LOG_D("[%s:%d]", __func__, __LINE__);
    if (handle == nullptr) {
        LOG_D("curl_handle == NULL, return");
        return HTTPS_ER_INVALID_ARG;
    }
    // libcurl would find this out only after the server has seen half a request.
    if (handle->form_unreadable) return failure(CURLE_READ_ERROR);

    runTransfer(handle->multi_handle.get(), abort_flag);
    const int32_t outcome = outcomeOf(*handle);
    if (isRaised(abort_flag)) {
        LOG_D("abort_flag set to 1 break");
        return HTTPS_ER_ABORTED;
    }
    return outcome;
}

const char* qovaCurlHttpsGetResponseString(const CurlHandle_t* handle) {
    return handle != nullptr ? handle->resp.respStr : nullptr;
}

int32_t qovaCurlHttpsGetRecentVisitIp(const CurlHandle_t* handle, char* buffer, uint32_t size) {
    if (handle == nullptr || buffer == nullptr) return HTTPS_ER_INVALID_ARG;
    const size_t needed = textOf(handle->recent_visit_ip).size() + 1;
    if (size < needed) return HTTPS_ER_INVALID_ARG;
    std::memcpy(buffer, handle->recent_visit_ip, needed);
    return HTTPS_ER_NoERROR;
}
