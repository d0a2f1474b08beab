// Compiled into every program of the sanitizer build (FOLVANE_SANITIZE=ON). The end-to-end tests
// run the exporter with a cleaned environment, where ASAN_OPTIONS and UBSAN_OPTIONS cannot reach
// it: the first finding stops the program with a failing status, leaks included.
extern "C" {

__attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "abort_on_error=1:halt_on_error=1:detect_leaks=1";
}

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1";
}

}  // extern "C"
