/*
 * Ties four kinds of libcurl object to unique_ptr aliases whose deleters call the matching libcurl
 * cleanup function when the handle is destroyed or reset. unique_ptr skips the deleter for a null
 * pointer, so an empty handle needs no special case.
 */
#pragma once
// Owning handles for the libcurl objects the layer uses.
#include <curl/curl.h>

#include <memory>

namespace kovplatform::detail {

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlSlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlEasyHandle = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlMultiHandle = std::unique_ptr<CURLM, CurlMultiDeleter>;
using CurlSlistHandle = std::unique_ptr<curl_slist, CurlSlistDeleter>;
using CurlUrlHandle = std::unique_ptr<CURLU, CurlUrlDeleter>;

}  // namespace kovplatform::detail
