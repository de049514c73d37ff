// Linked into every test program. The sanitizer builds compile without
// optimisation, where every local has a stack slot of its own with guard
// zones around it: deep but bounded recursions (the PDF reader following a
// thousand chained cross-reference sections) then need several times the
// stack of the shipped build, about 9 MB where the usual limit is 8. The
// main thread of a sanitized test program may grow its stack to 64 MB (the
// kernel reads the limit as the stack grows), so that a bound a test checks
// is the program's own, not the instrumentation's.
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
#define VT_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_STACK_SANITIZED 1
#endif
#endif

#ifdef VT_STACK_SANITIZED
namespace {
const bool vtSanitizedStackRaised = [] {
  constexpr rlim_t kWanted = rlim_t{64} << 20;
  rlimit limit{};
  if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kWanted)
    return false;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= kWanted ? kWanted : limit.rlim_max;
  return setrlimit(RLIMIT_STACK, &limit) == 0;
}();
}  // namespace
#endif
