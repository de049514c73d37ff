#pragma once
// Where a call was made from (file, function, line), filled in at the call
// site as a default argument: `const CallSite& where = CallSite::current()`.
// The standard library's std::source_location where the compiler offers it;
// otherwise (the sanitizer build's compiler) the compiler's own built-ins,
// which name a lambda "operator()" where std::source_location names the
// function around it.
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
using CallSite = std::source_location;
#else
struct CallSite {
  const char* file = "";
  const char* function = "";
  unsigned lineNumber = 0;

  static constexpr CallSite current(const char* file = __builtin_FILE(), const char* function = __builtin_FUNCTION(),
                                    unsigned line = __builtin_LINE()) noexcept {
    return CallSite{file, function, line};
  }
  constexpr const char* file_name() const noexcept { return file; }
  constexpr const char* function_name() const noexcept { return function; }
  constexpr unsigned line() const noexcept { return lineNumber; }
};
#endif
