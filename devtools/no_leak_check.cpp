// Linked into the test harness's own small helpers, which a run of the tests starts hundreds of
// times (a folder laid over a board path, a modem tool's call). AddressSanitizer's leak check at
// each exit stops the process, walks its allocator and takes thousands of page faults: about 60 ms
// of CPU for a process that holds nothing and ends at once, three quarters of what it costs. Their
// memory errors are still reported; ASAN_OPTIONS, when it names detect_leaks, still decides.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
