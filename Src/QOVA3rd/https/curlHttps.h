// The HTTPS client. A handle is one request, which one thread makes, performs once, reads and releases;
// another thread may only raise its abort flag. Servers are verified against the system's certificates
// and the bundle that SSL_CERT_FILE names.
#pragma once

#include <cstdint>

#include "pelx/export.h"
#include "scope.h"

/// Results. A failed transfer gives its negative CURLcode, so from qovaCurlHttpsPerform these numbers
/// can also be libcurl's: -1 for a scheme other than http and https, -3 for a malformed URL.
enum : int32_t {
    HTTPS_ER_NoERROR = 0,
    HTTPS_ER_INVALID_ARG = -1,
    HTTPS_ER_NO_RESOURCE = -2,
    HTTPS_ER_ABORTED = -3,
    HTTPS_ER_TIMEOUT = -4,
};

enum HttpMethod : uint32_t {
    HTTP_METHOD_GET,
    HTTP_METHOD_POST,
    HTTP_METHOD_PUT,
    HTTP_METHOD_DELETE,
    HTTP_METHOD_PATCH,
    HTTP_METHOD_COUNT,
};

enum FormDataType : uint32_t { TYPE_FILE_DATA, TYPE_FILE_PATH };

/// A file to upload in a multipart form.
struct FormData_t {
    const char* content_type;
    const char* field_name;
    /// The name that the part goes under; for TYPE_FILE_PATH null keeps the file's own last name.
    const char* file_name;
    FormDataType type;
    const char* file_path_or_data;
    int64_t size;  ///< The bytes of the data. Never 0, not even for a path.
};

/// The most of an answer's body that a request keeps. The cloud and push services answer with a short
/// JSON text; a server that sends more fails the transfer, with -CURLE_WRITE_ERROR, rather than fill memory.
inline constexpr int32_t kHttpsMostResponseBytes = 64 * 1024;

/// The body of an answer: `size` bytes and a terminator, or null before the first byte.
struct CurlResp {
    int32_t size;
    char* respStr;
};

struct CurlHandle;
using CurlHandle_t = CurlHandle;

PELX_BEGIN_EXPORTS

/// The body may be null, and is not copied; GET and DELETE ignore it. The time-out, in seconds, is for
/// the whole transfer; 0 sets none.
int32_t qovaCurlHttpsCreateHandle(HttpMethod method, const char* url, const char* body, uint32_t timeout,
                                  CurlHandle_t** handle);

/// Adds a line "Name: value". One with CR or LF in it is an invalid argument.
int32_t qovaCurlHttpsAddHeader(CurlHandle_t* handle, const char* line);

/// Makes the body of a POST a form of this one part, in place of any earlier body or part.
int32_t qovaCurlHttpsAddMultipartForm(CurlHandle_t* handle, const FormData_t* part);

/// Blocks until the transfer ends, or until an atomic store sets the flag, which may be null, to 1.
/// Returns the HTTP status, a negative result, or 0 when no transfer finished; -CURLE_WRITE_ERROR when the
/// answer's body outgrows kHttpsMostResponseBytes.
int32_t qovaCurlHttpsPerform(CurlHandle_t* handle, const uint32_t* abort_flag);

/// The body of the answer, which the handle owns; null when there is none.
const char* qovaCurlHttpsGetResponseString(const CurlHandle_t* handle);

/// The address of the server that answered, empty before that. The buffer must have room for it.
int32_t qovaCurlHttpsGetRecentVisitIp(const CurlHandle_t* handle, char* buffer, uint32_t size);

int32_t qovaCurlHttpsReleaseHandle(CurlHandle_t* handle);
int32_t qovaCurlHttpsReleaseResp(CurlResp* resp);

/// A URL-escaped copy, for qova_platform_free; null without a text or memory.
char* qovaCurlEscape(const char* text);

PELX_END_EXPORTS

namespace pelx {

using HttpsRequest = Handle<CurlHandle_t, qovaCurlHttpsReleaseHandle>;

/// A URL without the user information, query and fragment in which secrets travel:
/// `LOG_D("%s", LoggableUrl(url).text())`.
class LoggableUrl {
public:
    explicit LoggableUrl(const char* url);

    const char* text() const { return text_; }

private:
    char text_[256] = "(invalid URL)";
};

}  // namespace pelx
