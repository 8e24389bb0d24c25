// Assembles the served asset tree: page sources, the core module, fonts, documents and the bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qm::tools {

// A tree of files by path relative to the asset root ("fonts/x.woff2").
using FileTree = std::map<std::string, std::vector<uint8_t>>;

struct AssembleOptions {
  std::filesystem::path src;    // page sources (web/src)
  std::filesystem::path wasm;   // the core build: main.wasm and glue.js
  std::filesystem::path fonts;  // a node_modules folder with the @fontsource packages and qrcode-generator
  std::filesystem::path docs;   // the five documents
  std::filesystem::path out;    // the tree to write (replaced as a whole)
};

// Where each file of the tree that does not come from the page sources comes from.
struct SourceFile {
  std::string from;  // relative to the option's folder
  std::string to;    // relative to the asset root
};
const std::vector<SourceFile>& WasmFiles();
const std::vector<SourceFile>& FontFiles();
const std::vector<SourceFile>& VendorFiles();  // from the same node_modules folder as the fonts
const std::vector<SourceFile>& DocFiles();

// Replaces the build placeholders in text:
//   @INTEGRITY:path@   "sha384-" and the base64 SHA-384 of that asset
//   @SHA256:path@      the asset's SHA-256 as 64 hex digits
//   @SHA256-12:path@   the first 12 of those digits
//   @SIZE-MB:path@     the asset's size in decimal megabytes, one digit ("5.9 MB")
//   @INCLUDE:path@     the asset's text itself (how app.js is put together from its modules)
// lookup returns the final bytes of an asset (or an error for an unknown one). The paths named by
// INCLUDE are added to *included when it is given: the tree does not serve them on their own.
using AssetLookup = std::function<qm::Result<const std::vector<uint8_t>*>(const std::string&)>;
qm::Result<std::string> FillPlaceholders(std::string_view text, const AssetLookup& lookup,
                                         std::set<std::string>* included = nullptr);

// Completes a tree read from the sources: fills every placeholder (in the order
// their dependencies need), drops the included modules and adds quillmar.html and
// quillmar.html.sha256.
qm::Result<FileTree> CompleteTree(FileTree inputs);

// Reads every input, completes the tree and writes it to opts.out, replacing
// what was there. Output depends only on the input bytes.
qm::Error Assemble(const AssembleOptions& opts);

}  // namespace qm::tools
