# libcurl for the Windows build (scripts/windows/build): static, TLS through Schannel, gzip through
# zlib, HTTP/2 through nghttp2, HTTP and HTTPS only.
#   CURL::libcurl  brings CURL_STATICLIB and the libraries that libcurl needs with it
get_filename_component(_folvane_curl_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT TARGET CURL::libcurl)
  # libz.a, not the import library beside it: the executable must not need zlib1.dll.
  find_library(FOLVANE_CURL_ZLIB NAMES libz.a REQUIRED)
  add_library(CURL::libcurl STATIC IMPORTED)
  set_target_properties(CURL::libcurl PROPERTIES
    IMPORTED_LOCATION "${_folvane_curl_prefix}/lib/libcurl.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_folvane_curl_prefix}/include"
    # Without it curl.h declares every function as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES
      "${_folvane_curl_prefix}/../nghttp2/lib/libnghttp2.a;${FOLVANE_CURL_ZLIB};normaliz;ws2_32;crypt32;bcrypt")
endif()

file(STRINGS "${_folvane_curl_prefix}/include/curl/curlver.h" _folvane_curl_version
  REGEX "^#define LIBCURL_VERSION \"[^\"]*\"")
string(REGEX REPLACE "^.*\"([^\"]*)\".*$" "\\1" CURL_VERSION_STRING "${_folvane_curl_version}")
set(CURL_INCLUDE_DIRS "${_folvane_curl_prefix}/include")
set(CURL_LIBRARIES CURL::libcurl)
set(CURL_FOUND TRUE)
unset(_folvane_curl_prefix)
unset(_folvane_curl_version)
