#pragma once
// Owners of libcurl's handles: each handle is released by the owner that holds it, on every path.
#include <curl/curl.h>

#include <memory>

namespace folvane::service {

struct easy_cleanup {
    void operator()(CURL* easy) const noexcept;
};
struct multi_cleanup {
    void operator()(CURLM* multi) const noexcept;
};
struct slist_cleanup {
    void operator()(curl_slist* list) const noexcept;
};

using easy_handle = std::unique_ptr<CURL, easy_cleanup>;
using multi_handle = std::unique_ptr<CURLM, multi_cleanup>;
using header_list = std::unique_ptr<curl_slist, slist_cleanup>;

// New handles; libcurl's global state is set up before the first one, once per process.
// Both throw std::bad_alloc when libcurl cannot make one.
easy_handle new_easy_handle();
multi_handle new_multi_handle();

}  // namespace folvane::service
