// The inside of a request, shared by the sources that build it and that perform it.
#pragma once

#include <curl/curl.h>
#include <netinet/in.h>

#include "curlHttps.h"
#include "qova_log.h"

/// What is left to send of a POST's body.
struct CurlWriteBlock_t {
    const char* readptr;
    size_t sizeleft;
};

struct CurlHandle {
    ~CurlHandle() {
        if (multi_handle) curl_multi_remove_handle(multi_handle.get(), curl.get());
        qovaCurlHttpsReleaseResp(&resp);
    }

    template <class Value>
    [[nodiscard]] bool set(CURLoption option, Value value) {
        return curl_easy_setopt(curl.get(), option, value) == CURLE_OK;
    }

    // The easy handle points at these, so they come first and go last.
    CurlResp resp{};
    CurlWriteBlock_t write_block{};
    pelx::Handle<curl_slist, curl_slist_free_all> chunk;
    pelx::Handle<curl_mime, curl_mime_free> formpost;

    pelx::Handle<CURL, curl_easy_cleanup> curl;
    /// Unlike an easy handle alone, it lets the transfer run in steps, between which it can be aborted.
    pelx::Handle<CURLM, curl_multi_cleanup> multi_handle;

    bool form_unreadable = false;
    char recent_visit_ip[INET6_ADDRSTRLEN]{};
};

constexpr pelx::LogSource kLog{MODULE_GLOBAL, "CURL"};

/// A debug line: "[function:line] text".
#define LOG_HERE(format, ...) LOG_D("[%s:%d] " format, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
