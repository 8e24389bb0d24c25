// Loads the SIMD128 kernel module that main.wasm carries, once, before main runs.
//
// The engine decides: WebAssembly.validate refuses the bytes where SIMD128 is
// missing, and then (or on any other failure) the slot stays 0 and the core
// keeps its scalar bit-sliced path. Otherwise the kernel is instantiated over
// the core's own memory and its block function goes into the core's function
// table, so the core calls it with call_indirect, without a JavaScript hop.
// Compiling asynchronously (a run dependency holds main back meanwhile) keeps
// clear of browsers' limits on synchronous compiles on the main thread.
addToLibrary({
  $korvexKernel__deps: ['korvex_kernel_image'],
  $korvexKernel__postset: 'addOnPreRun(korvexKernel.load);',
  $korvexKernel: {
    slot: 0,
    load() {
      var image = _korvex_kernel_image();
      var start = HEAPU32[image >> 2];
      var bytes = HEAPU8.slice(start, start + HEAPU32[(image + 4) >> 2]);
      try {
        if (!WebAssembly.validate(bytes)) return;
      } catch (e) {
        return;
      }
      addRunDependency('korvex-kernel');
      WebAssembly.instantiate(bytes, { env: { memory: wasmMemory } }).then((result) => {
        var slot = wasmTable.grow(1);
        wasmTable.set(slot, result.instance.exports['korvex_blocks']);
        korvexKernel.slot = slot;
      }).catch(() => {}).finally(() => removeRunDependency('korvex-kernel'));
    },
  },

  korvex_kernel_slot__deps: ['$korvexKernel'],
  korvex_kernel_slot: () => korvexKernel.slot,

  // The path the cipher chose, for tests that ask the module which one runs.
  korvex_report_path__deps: ['$UTF8ToString'],
  korvex_report_path: (name) => {
    Module['korvexCipherPath'] = UTF8ToString(name);
  },
});
