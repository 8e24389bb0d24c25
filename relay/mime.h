// Content types: by file extension, and by sniffing the first bytes when the
// extension says nothing.
#pragma once

#include <string>
#include <string_view>

namespace relay {

// Registers (or replaces) the type of an extension such as ".wasm". Text
// types without a charset get "; charset=utf-8". Call before serving starts.
void AddExtensionType(std::string_view ext, std::string_view type);

// The type for an extension (with its dot), trying the exact spelling first
// and then its lower-case form; empty when unknown.
std::string TypeByExtension(std::string_view ext);

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// Guesses a content type from the first bytes of a file, after the WHATWG
// MIME sniffing rules: HTML and XML markers, PDF/PostScript, byte-order marks,
// common image, font, audio/video and archive signatures, then plain text when
// no binary control byte occurs, and "application/octet-stream" otherwise.
std::string DetectContentType(std::string_view data);

}  // namespace relay
