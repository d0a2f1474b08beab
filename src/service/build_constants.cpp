#include "service/build_constants.h"

namespace folvane::service {

const char* const service_domain = FOLVANE_SERVICE_DOMAIN;
const char* const ca_bundle = FOLVANE_CA_BUNDLE;

}  // namespace folvane::service
