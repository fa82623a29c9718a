// Building a request: its method, URL, trust, header lines and form.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>

#include "allocation.h"
#include "bytes.h"
#include "curl_handle.h"
#include "sync.h"

using namespace pelx;

namespace {

Mutex gCurlStartLock;
bool gCurlStarted = false;

/// libcurl is never stopped again, since the application may be using it too.
bool startCurl() {
    Lock lock(gCurlStartLock);
    if (!gCurlStarted) gCurlStarted = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return gCurlStarted;
}

size_t sendBody(char* buffer, size_t size, size_t count, void* argument) {
    auto& block = *static_cast<CurlWriteBlock_t*>(argument);
    const size_t sent =
        copyBytes(mutableBytesAt(buffer, size * count), bytesAt(block.readptr, block.sizeleft));
    block.readptr += sent;
    block.sizeleft -= sent;
    return sent;
}

/// Taking less than was offered makes libcurl fail the transfer.
size_t gatherResponse(char* data, size_t size, size_t count, void* argument) {
    auto& resp = *static_cast<CurlResp*>(argument);
    const size_t added = size * count;
    const size_t total = static_cast<size_t>(resp.size) + added;
    if (total > kHttpsMostResponseBytes) {
        LOG_HERE("answer over %d bytes", kHttpsMostResponseBytes);
        return 0;
    }
    void* grown = qova_platform_realloc(resp.respStr, static_cast<int32_t>(total + 1));
    if (grown == nullptr) {
        LOG_HERE("not enough memory");
        return 0;
    }
    resp.respStr = static_cast<char*>(grown);
    std::memcpy(resp.respStr + resp.size, data, added);
    resp.respStr[total] = '\0';
    resp.size = static_cast<int32_t>(total);
    return added;
}

bool setMethod(CurlHandle& request, HttpMethod method, const char* body) {
    const size_t length = body != nullptr ? std::strlen(body) : 0;
    switch (method) {
        case HTTP_METHOD_POST:
            request.write_block = {body, length};
            return request.set(CURLOPT_POST, 1L) && request.set(CURLOPT_READFUNCTION, sendBody) &&
                   request.set(CURLOPT_READDATA, &request.write_block) &&
                   request.set(CURLOPT_POSTFIELDSIZE, static_cast<long>(length));
        case HTTP_METHOD_PUT:
        case HTTP_METHOD_PATCH:
            return (body == nullptr || request.set(CURLOPT_POSTFIELDS, body)) &&
                   request.set(CURLOPT_CUSTOMREQUEST, method == HTTP_METHOD_PUT ? "PUT" : "PATCH");
        case HTTP_METHOD_DELETE:
            return request.set(CURLOPT_CUSTOMREQUEST, "DELETE");
        default:
            return true;
    }
}

/// A device may well lack the system's bundle, so that is no failure.
CURLcode addSystemBundle(CURL*, void* context, void* path) {
    if (SSL_CTX_load_verify_file(static_cast<SSL_CTX*>(context), static_cast<char*>(path)) != 1)
        ERR_clear_error();
    return CURLE_OK;
}

/// libcurl takes one bundle and one folder of certificates. Where the system has no folder, its
/// bundle, which ours displaces, has to be loaded by hand.
bool trustAlso(CurlHandle& request, const char* bundle) {
    char* systemFolder = nullptr;
    char* systemBundle = nullptr;
    curl_easy_getinfo(request.curl.get(), CURLINFO_CAPATH, &systemFolder);
    curl_easy_getinfo(request.curl.get(), CURLINFO_CAINFO, &systemBundle);
    if (!request.set(CURLOPT_CAINFO, bundle)) return false;
    if (systemFolder != nullptr || systemBundle == nullptr) return true;
    return request.set(CURLOPT_SSL_CTX_FUNCTION, addSystemBundle) &&
           request.set(CURLOPT_SSL_CTX_DATA, systemBundle);
}

bool setServer(CurlHandle& request, const char* url) {
    const char* bundle = std::getenv("SSL_CERT_FILE");
    if (bundle != nullptr && *bundle != '\0' && !trustAlso(request, bundle)) return false;
    return request.set(CURLOPT_URL, url) && request.set(CURLOPT_PROTOCOLS_STR, "http,https") &&
           request.set(CURLOPT_SSL_VERIFYPEER, 1L) && request.set(CURLOPT_SSL_VERIFYHOST, 2L);
}

bool setTransfer(CurlHandle& request, uint32_t timeout) {
    constexpr uint32_t kLongestTimeout = INT32_MAX / 1000;  // libcurl refuses more
    // Without QUICK_EXIT, a time-out or a release waits for a name lookup that hangs.
    return request.set(CURLOPT_TIMEOUT, static_cast<long>(std::min(timeout, kLongestTimeout))) &&
           request.set(CURLOPT_QUICK_EXIT, 1L) && request.set(CURLOPT_NOSIGNAL, 1L) &&
           request.set(CURLOPT_WRITEFUNCTION, gatherResponse) &&
           request.set(CURLOPT_WRITEDATA, &request.resp);
}

/// Empty for a line without a name, which may be a bare secret.
std::string_view headerName(std::string_view line) {
    const size_t end = line.find_first_of(":; \t");
    return end != std::string_view::npos ? line.substr(0, end) : "";
}

bool isComplete(const FormData_t& part) {
    if (part.content_type == nullptr || part.field_name == nullptr || part.file_path_or_data == nullptr)
        return false;
    return part.type == TYPE_FILE_DATA ? part.file_name != nullptr && part.size > 0 : part.size != 0;
}

CURLcode addPart(curl_mime* form, const FormData_t& part) {
    curl_mimepart* added = curl_mime_addpart(form);
    if (added == nullptr) return CURLE_OUT_OF_MEMORY;
    if (const CURLcode error = curl_mime_name(added, part.field_name)) return error;
    if (const CURLcode error = curl_mime_type(added, part.content_type)) return error;
    if (part.type == TYPE_FILE_PATH) {
        LOG_HERE("upload %s", part.file_path_or_data);
        if (const CURLcode error = curl_mime_filedata(added, part.file_path_or_data)) return error;
        // The file's own last name, unless the part names it.
        return part.file_name != nullptr ? curl_mime_filename(added, part.file_name) : CURLE_OK;
    }
    LOG_HERE("upload file data");
    if (const CURLcode error = curl_mime_filename(added, part.file_name)) return error;
    return curl_mime_data(added, part.file_path_or_data, static_cast<size_t>(part.size));
}

}  // namespace

int32_t qovaCurlHttpsCreateHandle(HttpMethod method, const char* url, const char* body, uint32_t timeout,
                                  CurlHandle_t** handle) {
    LOG_HERE("timeout %u", timeout);
    if (url == nullptr || handle == nullptr) {
        LOG_HERE("input is null");
        return HTTPS_ER_INVALID_ARG;
    }
    if (method >= HTTP_METHOD_COUNT) {
        LOG_HERE("input method is invalid");
        return HTTPS_ER_INVALID_ARG;
    }

    Owned<CurlHandle> request = makeOwned<CurlHandle>();
    if (!request) {
        LOG_HERE("malloc failed");
        return HTTPS_ER_NO_RESOURCE;
    }
    if (startCurl()) request->curl.reset(curl_easy_init());
    if (!request->curl || !setMethod(*request, method, body) || !setServer(*request, url) ||
        !setTransfer(*request, timeout)) {
        LOG_HERE("curl_easy_init error");
        return HTTPS_ER_NO_RESOURCE;
    }
    request->multi_handle.reset(curl_multi_init());
    if (curl_multi_add_handle(request->multi_handle.get(), request->curl.get()) != CURLM_OK) {
        LOG_HERE("curl_multi_init error");
        return HTTPS_ER_NO_RESOURCE;
    }
    *handle = request.release();
    return HTTPS_ER_NoERROR;
}

int32_t qovaCurlHttpsAddHeader(CurlHandle_t* handle, const char* line) {
    if (handle == nullptr || line == nullptr) {
        LOG_HERE("input is null");
        return HTTPS_ER_INVALID_ARG;
    }
    if (std::strpbrk(line, "\r\n") != nullptr) {
        LOG_HERE("header has a line break");
        return HTTPS_ER_INVALID_ARG;
    }
    char name[64];
    copyText(name, headerName(line));
    LOG_HERE("add %s", name);

    curl_slist* lines = curl_slist_append(handle->chunk.get(), line);
    if (lines == nullptr) {
        LOG_HERE("chunk is null");
        return HTTPS_ER_NO_RESOURCE;
    }
    if (!handle->chunk) handle->chunk.reset(lines);
    if (const CURLcode error = curl_easy_setopt(handle->curl.get(), CURLOPT_HTTPHEADER, lines)) {
        LOG_HERE("CURLOPT_HTTPHEADER[%s], ret[%d]", name, error);
        return HTTPS_ER_NO_RESOURCE;
    }
    return HTTPS_ER_NoERROR;
}

int32_t qovaCurlHttpsAddMultipartForm(CurlHandle_t* handle, const FormData_t* part) {
    LOG_V("[%s:%d] enter", __func__, __LINE__);
    if (handle == nullptr || part == nullptr || !isComplete(*part)) {
        LOG_HERE("input is null");
        return HTTPS_ER_INVALID_ARG;
    }
    if (part->type != TYPE_FILE_DATA && part->type != TYPE_FILE_PATH) {
        LOG_HERE("type is error %d", static_cast<int>(part->type));
        return HTTPS_ER_INVALID_ARG;
    }

    Handle<curl_mime, curl_mime_free> form(curl_mime_init(handle->curl.get()));
    const CURLcode error = addPart(form.get(), *part);
    // A file that cannot be read is a failure of the transfer, and is reported by the perform.
    const bool unreadable = error == CURLE_READ_ERROR;
    if ((error != CURLE_OK && !unreadable) || !handle->set(CURLOPT_MIMEPOST, form.get())) {
        LOG_HERE("not enough memory");
        return HTTPS_ER_NO_RESOURCE;
    }
    handle->formpost = std::move(form);
    handle->form_unreadable = unreadable;
    LOG_V("[%s:%d] leave", __func__, __LINE__);
    return HTTPS_ER_NoERROR;
}

int32_t qovaCurlHttpsReleaseHandle(CurlHandle_t* handle) {
    destroy(handle);
    return HTTPS_ER_NoERROR;
}

int32_t qovaCurlHttpsReleaseResp(CurlResp* resp) {
    if (resp != nullptr) qova_platform_free(std::exchange(*resp, {}).respStr);
    return HTTPS_ER_NoERROR;
}
