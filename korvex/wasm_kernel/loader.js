// Loads the SIMD128 kernel module that main.wasm carries, once, before main runs.
//
// The engine decides: WebAssembly.validate refuses the bytes where SIMD128 is
// missing, and then (or on any other failure) the slot stays 0 and the core
// keeps its scalar bit-sliced path. Otherwise the kernel is instantiated over
// the core's own memory and its block function goes into the core's function
// table, so the core calls it with call_indirect, without a JavaScript hop.
// The kernel is a few kilobytes, so it is compiled and instantiated at once:
// main then runs in the same turn as the core's own instantiation, not a task
// later behind whatever the page has queued meanwhile (parsing, layout, the
// DOMContentLoaded handlers), which cost a page 10-35 ms before "ready". An
// engine that limits synchronous compiles on the main thread throws instead;
// it gets the asynchronous path, with a run dependency holding main back.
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
      var imports = { env: { memory: wasmMemory } };
      try {
        korvexKernel.install(new WebAssembly.Instance(new WebAssembly.Module(bytes), imports));
        return;
      } catch (e) {
        // A limit on synchronous compiles, most likely: try the asynchronous way.
      }
      addRunDependency('korvex-kernel');
      WebAssembly.instantiate(bytes, imports).then((result) => korvexKernel.install(result.instance))
        .catch(() => {}).finally(() => removeRunDependency('korvex-kernel'));
    },
    install(instance) {
      var slot = wasmTable.grow(1);
      wasmTable.set(slot, instance.exports['korvex_blocks']);
      korvexKernel.slot = slot;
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
