/*
 * Turns the build's macros into constants. The three timings fall back to the defaults below,
 * while the service domain and the CA bundle have none, so a build that leaves either undefined
 * does not compile.
 */
#include "service/build_constants.h"

#ifndef FOLVANE_TRANSFER_SILENCE_SECONDS
#define FOLVANE_TRANSFER_SILENCE_SECONDS 300
#endif
#ifndef FOLVANE_SLOW_TRANSFER_SECONDS
#define FOLVANE_SLOW_TRANSFER_SECONDS 300
#endif
#ifndef FOLVANE_BACKOFF_SECOND_MILLISECONDS
#define FOLVANE_BACKOFF_SECOND_MILLISECONDS 1000
#endif

namespace folvane::service {

const char* const service_domain = FOLVANE_SERVICE_DOMAIN;
const char* const ca_bundle = FOLVANE_CA_BUNDLE;
const long transfer_silence_seconds = FOLVANE_TRANSFER_SILENCE_SECONDS;
const long slow_transfer_seconds = FOLVANE_SLOW_TRANSFER_SECONDS;
const long backoff_second_milliseconds = FOLVANE_BACKOFF_SECOND_MILLISECONDS;

}  // namespace folvane::service
