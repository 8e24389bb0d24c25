// The scalar core's side of the SIMD128 kernel: where its bytes are, and its table slot once loaded.
#include <emscripten/emscripten.h>

#include <cstdint>

#include "korvex/internal.h"
#include "korvex/wasm_kernel/image.h"

extern "C" {
// Implemented by loader.js.
int korvex_kernel_slot(void);
void korvex_report_path(const char* name);

// Asked by loader.js before the constructors run, so it returns a
// constant-initialised object.
EMSCRIPTEN_KEEPALIVE const korvex::detail::KernelImage* korvex_kernel_image(void) {
  return &korvex::detail::kSimd128KernelImage;
}
}

namespace korvex::detail {

KernelBlocks simd128Kernel() {
  const int slot = korvex_kernel_slot();
  // In WebAssembly a function pointer is its index in the function table.
  return slot == 0 ? nullptr : reinterpret_cast<KernelBlocks>(static_cast<uintptr_t>(slot));
}

void reportPath(Path p) { korvex_report_path(pathName(p)); }

}  // namespace korvex::detail
