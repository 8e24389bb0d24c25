// The one place the AEAD lets a secret-derived value become public: the verdict of the tag check.
#pragma once

#include <cstddef>

#if defined(KORVEX_CT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace korvex::detail {

// Open has to branch on whether the tag matched, and that one bit is public
// by design (the caller learns it anyway). Everything that led to it (the
// MAC subkey, the recomputed tag, the accumulated difference) stays secret.
// In the library built for the constant-time check (KORVEX_CT_CHECK, linked
// only into tests/ct_check.cc) this tells memcheck that the n bytes at p are
// public from here on; in every other build it is empty and compiles to
// nothing, so the shipped code is unchanged.
inline void declassify([[maybe_unused]] const void* p, [[maybe_unused]] size_t n) {
#if defined(KORVEX_CT_CHECK)
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

}  // namespace korvex::detail
