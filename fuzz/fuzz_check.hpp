#pragma once
// The one assertion of the fuzz targets: it stays on in every build type and names the broken
// property, so that a finding reads as the rule it breaks.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

/// The same for a harness that names the rule it checks (tests/support/head_pieces.hpp).
inline void fuzzCheckRule(bool holds, const char* rule) {
  if (!holds) {
    std::fprintf(stderr, "check failed: %s\n", rule);
    std::abort();
  }
}
