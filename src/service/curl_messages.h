#pragma once
// libcurl's results in the exporter's terms: which failures closed the connection before any
// answer, and its messages without the figures that vary from run to run.
#include <curl/curl.h>

#include <string>
#include <string_view>

namespace folvane::service {

// Failures in which the connection ended before any part of an answer came (when none had).
bool is_no_answer(CURLcode code);

// The client's description of a transport failure without the figures that vary from run to run
// (how long the attempt took, how many bytes had arrived).
std::string steady_description(std::string_view text);

// The description of a failed attempt: libcurl's message when it left one, else the code's text.
std::string failure_description(const char* error_buffer, CURLcode code);

}  // namespace folvane::service
