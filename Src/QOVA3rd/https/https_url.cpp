// URLs: escaping a text for one, and making one fit for the log.
#include <curl/curl.h>

#include "bytes.h"
#include "curlHttps.h"
#include "qova_platform.h"

using CurlText = pelx::Handle<char, curl_free>;

char* qovaCurlEscape(const char* text) {
    if (text == nullptr) return nullptr;
    const CurlText escaped(curl_easy_escape(nullptr, text, 0));
    return escaped ? qova_platform_strdup(escaped.get()) : nullptr;
}

pelx::LoggableUrl::LoggableUrl(const char* url) {
    const Handle<CURLU, curl_url_cleanup> parts(curl_url());
    if (curl_url_set(parts.get(), CURLUPART_URL, url, CURLU_GUESS_SCHEME) != CURLUE_OK) return;
    for (const CURLUPart secret :
         {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        curl_url_set(parts.get(), secret, nullptr, 0);
    }
    char* rest = nullptr;
    if (curl_url_get(parts.get(), CURLUPART_URL, &rest, 0) == CURLUE_OK)
        copyText(text_, CurlText(rest).get());
}
