#include "service/curl_handles.h"

#include <new>

namespace folvane::service {

namespace {

// libcurl's global state lives as long as the process: set up with the first handle, released at
// exit, after every handle (all of them belong to objects that end before then).
struct curl_library {
    curl_library() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::bad_alloc();
    }
    ~curl_library() { curl_global_cleanup(); }
    curl_library(const curl_library&) = delete;
    curl_library& operator=(const curl_library&) = delete;
};

void prepare_library() {
    static const curl_library library;
}

}  // namespace

void easy_cleanup::operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
void multi_cleanup::operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
void slist_cleanup::operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }

easy_handle new_easy_handle() {
    prepare_library();
    easy_handle easy(curl_easy_init());
    if (!easy) throw std::bad_alloc();
    return easy;
}

multi_handle new_multi_handle() {
    prepare_library();
    multi_handle multi(curl_multi_init());
    if (!multi) throw std::bad_alloc();
    return multi;
}

}  // namespace folvane::service
