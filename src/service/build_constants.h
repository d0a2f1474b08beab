#pragma once
// Values compiled into each executable; the program has no other way to choose its server.

namespace folvane::service {

extern const char* const service_domain;  // may carry a port, e.g. "localhost:8443"
extern const char* const ca_bundle;       // "" means the system certificate store

}  // namespace folvane::service
