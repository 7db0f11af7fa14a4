// The exhaustive sweeps allocate and free millions of small log entries.
// With freed memory held in quarantine and every allocation filled and
// traced, their run under AddressSanitizer takes minutes instead of
// seconds; the other test binaries keep the sanitizer's full defaults.
extern "C" __attribute__((used)) const char *__asan_default_options() {
  return "quarantine_size_mb=0:thread_local_quarantine_size_kb=0:max_malloc_fill_size=0:malloc_context_size=1";
}
