// The offline single-file bundle: digests, the hash-pinned page and its checksum line.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qm::tools {

inline constexpr std::string_view kBundleName = "quillmar.html";
inline constexpr std::string_view kChecksumName = "quillmar.html.sha256";
inline constexpr std::string_view kBundleTitle = "Quillmar — offline app";
inline constexpr std::string_view kWasmGlobal = "window.KORVEX_WASM_B64";
inline constexpr std::string_view kBundlePolicyComment =
    "<!-- Offline bundle: every script and the style sheet are inlined and pinned by the "
    "hashes in the policy below; the page may connect only to WebSocket relays. -->";

// RFC 4648 base64, standard alphabet, padded, no line breaks.
std::string Base64(std::span<const uint8_t> bytes);
// Lower-case hexadecimal SHA-256 (64 digits).
std::string Sha256Hex(std::span<const uint8_t> bytes);
// "sha384-" and the base64 SHA-384 digest: a subresource-integrity value.
std::string Sha384Integrity(std::span<const uint8_t> bytes);
// The policy hash source for an inline text: "'sha384-…'".
std::string HashSource(std::string_view text);
// The sha256sum line for a file: 64 hex digits, two spaces, name, line feed.
std::string ChecksumLine(std::span<const uint8_t> fileBytes, std::string_view name);

std::span<const uint8_t> Bytes(std::string_view s);

// Everything the bundle is made of. scripts maps each script file the page
// loads (by its src value) to its text; it must hold glue.js and app.js.
struct BundleInputs {
  std::string appHtml;
  std::string styleCss;
  std::map<std::string, std::string> scripts;
  std::vector<uint8_t> mainWasm;
  std::vector<uint8_t> logoPng;
  std::vector<uint8_t> markPng;
};

// The bundle's content policy for the given inline script texts (document
// order) and the inline style text.
std::string BundlePolicy(const std::vector<std::string>& scriptTexts, std::string_view styleText);

// Turns the messenger page into the offline bundle. Fails when the page does
// not have the structure the bundle relies on (each element it rewrites found
// exactly once), or when an inlined text would end its element early.
qm::Result<std::string> BuildBundle(const BundleInputs& in);

}  // namespace qm::tools
