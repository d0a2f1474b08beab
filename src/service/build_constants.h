#pragma once
// Values compiled into each executable; the program has no other way to choose its server.

namespace folvane::service {

extern const char* const service_domain;  // may carry a port, e.g. "localhost:8443"
extern const char* const ca_bundle;       // "" means the system certificate store

// A transfer fails when nothing arrives for this long, or when less than 1024 bytes per second
// arrive on average over this long (300 s each; the test build shortens them).
extern const long transfer_silence_seconds;
extern const long slow_transfer_seconds;

// How long one second of the back-offs between attempts (1, 2, 4, 8 and 16 s) lasts, in
// milliseconds: 1000; the test build shortens it, and announces the same seconds.
extern const long backoff_second_milliseconds;

}  // namespace folvane::service
