// Linked into every program of a ThreadSanitizer build. gRPC (with upb) and Abseil come from
// the system, uninstrumented: the sanitizer sees their threads' memory accesses through its
// interceptors (epoll, eventfd, close, memcpy) but not the atomics that order them, so it
// reports races inside them that are none. Only calls made from those libraries are ignored;
// every access of our own code, including one into memory gRPC hands us, is still checked.
// Each pattern must name one library: the sanitizer stops when one matches two.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:/libgrpc.so.\n"
         "called_from_lib:/libgrpc++.so.\n"
         "called_from_lib:/libgpr.so.\n"
         "called_from_lib:/libupb.so.\n"
         "called_from_lib:/libabsl_cord.so.\n"
         "called_from_lib:/libabsl_graphcycles_internal.so.\n"
         "called_from_lib:/libabsl_status.so.\n"
         "called_from_lib:/libabsl_strings.so.\n"
         "called_from_lib:/libabsl_synchronization.so.\n"
         "called_from_lib:/libabsl_time.so.\n"
         "called_from_lib:/libabsl_time_zone.so.\n";
}
