# The SIMD128 kernel module, built standalone and embedded in the scalar
# qm_korvex (see kernel.cc and loader.js). Included from korvex/CMakeLists.txt.
find_program(KORVEX_WASM_LD NAMES wasm-ld-19 wasm-ld REQUIRED)
find_program(KORVEX_WASM_OPT NAMES wasm-opt REQUIRED)
find_program(KORVEX_NODE NAMES node nodejs REQUIRED)

set(_kernel_dir "${CMAKE_CURRENT_BINARY_DIR}/wasm_kernel")
file(MAKE_DIRECTORY "${_kernel_dir}")
# The toolchain's own flags (its emscripten config) without its exception model.
separate_arguments(_kernel_em_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
list(REMOVE_ITEM _kernel_em_flags -fexceptions)
# Every plane must stay in a WebAssembly local: a spilled array would need a
# stack in the core's memory. So everything inlines and the fixed 8-step loops
# unroll; the round loop alone stays rolled (kernel.cc). With these limits
# -O2, -O3 and -Os give the same module.
add_custom_command(
  OUTPUT "${_kernel_dir}/kernel.o"
  COMMAND "${CMAKE_CXX_COMPILER}" ${_kernel_em_flags} -std=c++20 -O3 -msimd128 -fno-exceptions
          -mllvm -inline-threshold=100000 -mllvm -unroll-threshold=100000
          "-I${CMAKE_SOURCE_DIR}" -MD -MF "${_kernel_dir}/kernel.d"
          -c "${CMAKE_CURRENT_SOURCE_DIR}/wasm_kernel/kernel.cc" -o "${_kernel_dir}/kernel.o"
  DEPFILE "${_kernel_dir}/kernel.d"
  DEPENDS wasm_kernel/kernel.cc
  COMMENT "korvex: compiling the SIMD128 kernel"
  VERBATIM)
# No libc, no entry, the core's memory imported; wasm-opt then drops the
# stack pointer and table the linker adds even when nothing uses them.
add_custom_command(
  OUTPUT "${_kernel_dir}/kernel.wasm"
  COMMAND "${KORVEX_WASM_LD}" --no-entry --import-memory --export=korvex_blocks --strip-all
          "${_kernel_dir}/kernel.o" -o "${_kernel_dir}/kernel.linked.wasm"
  COMMAND "${KORVEX_WASM_OPT}" --enable-simd --remove-unused-module-elements --strip-producers
          "${_kernel_dir}/kernel.linked.wasm" -o "${_kernel_dir}/kernel.wasm"
  DEPENDS "${_kernel_dir}/kernel.o"
  VERBATIM)
add_custom_command(
  OUTPUT "${_kernel_dir}/kernel_image.cc"
  COMMAND "${KORVEX_NODE}" "${CMAKE_CURRENT_SOURCE_DIR}/wasm_kernel/embed.mjs"
          "${_kernel_dir}/kernel.wasm" "${_kernel_dir}/kernel_image.cc"
  DEPENDS "${_kernel_dir}/kernel.wasm" wasm_kernel/embed.mjs
  COMMENT "korvex: checking and embedding the SIMD128 kernel"
  VERBATIM)

target_sources(qm_korvex PRIVATE wasm_kernel/loader.cc "${_kernel_dir}/kernel_image.cc")
target_compile_definitions(qm_korvex PUBLIC KORVEX_WASM_KERNEL=1)
# Every module that links the cipher loads the kernel before main and needs a
# table it may grow by the kernel's slot.
target_link_options(qm_korvex INTERFACE
  "--js-library=${CMAKE_CURRENT_SOURCE_DIR}/wasm_kernel/loader.js" -sALLOW_TABLE_GROWTH=1)
set_property(TARGET qm_korvex APPEND PROPERTY INTERFACE_LINK_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/wasm_kernel/loader.js")
