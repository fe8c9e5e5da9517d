// Under AddressSanitizer freed memory waits in a quarantine (256 MiB by
// default) before it is reused, which the flood tests would read as growth. A
// small quarantine keeps resident memory close to what is really held while
// still catching use after free.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
