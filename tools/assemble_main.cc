// quillmar-assemble: writes the served asset tree (see tools/assemble.h).
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "tools/assemble.h"

namespace {

// Turns the command line into an AssembleOptions and hands it to Assemble, which does the reading
// and writing. Usage mistakes are caught before that call and exit with 2, a failure reported by
// Assemble exits with 1, and success or a help request exits with 0.
constexpr std::string_view kUsage =
    "usage: quillmar-assemble --src DIR --wasm DIR --fonts DIR [--docs DIR] --out DIR\n"
    "  --src    page sources (web/src)\n"
    "  --wasm   the core build holding main.wasm and glue.js\n"
    "  --fonts  node_modules with @fontsource-variable/archivo, @fontsource/ibm-plex-mono and qrcode-generator\n"
    "  --docs   the five documents (default: docs)\n"
    "  --out    the asset tree to write; replaced as a whole (web/static)\n";

}  // namespace

int main(int argc, char** argv) {
  qm::tools::AssembleOptions opts;
  opts.docs = "docs";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    std::filesystem::path* target = nullptr;
    if (a == "--src") target = &opts.src;
    if (a == "--wasm") target = &opts.wasm;
    if (a == "--fonts") target = &opts.fonts;
    if (a == "--docs") target = &opts.docs;
    if (a == "--out") target = &opts.out;
    // An unknown option and a known one with no value after it both end here: a trailing --src has
    // i + 1 equal to argc. The check must precede the ++i below, which consumes the value.
    if (target == nullptr || i + 1 >= argc) {
      std::fprintf(stderr, "quillmar-assemble: bad argument %s\n%s", argv[i], kUsage.data());
      return 2;
    }
    *target = argv[++i];
  }
  // Docs has a default, so it is empty only when an empty value was passed.
  if (opts.src.empty() || opts.wasm.empty() || opts.fonts.empty() || opts.docs.empty() || opts.out.empty()) {
    std::fprintf(stderr, "quillmar-assemble: missing option\n%s", kUsage.data());
    return 2;
  }
  if (auto err = qm::tools::Assemble(opts)) {
    std::fprintf(stderr, "quillmar-assemble: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
