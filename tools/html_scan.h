// A small HTML tokenizer for the build tools: start tags with their attributes, and comments.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace qm::tools {

// One attribute of a start tag. valueBegin/valueEnd bound the value's bytes in
// the document (inside the quotes when it is quoted); both equal the end of the
// name when the attribute has no value.
struct HtmlAttr {
  std::string name;  // lower case
  std::string value;
  size_t valueBegin = 0;
  size_t valueEnd = 0;
};

// A start tag or a comment, with its byte range [begin, end) in the document.
// For the raw-text elements script, style and title, contentBegin/contentEnd
// bound the text up to the matching end tag, and end is past that end tag.
struct HtmlToken {
  enum class Kind { Tag, Comment };
  Kind kind = Kind::Tag;
  std::string name;  // tag name in lower case; empty for comments
  std::vector<HtmlAttr> attrs;
  std::string comment;  // a comment's text between "<!--" and "-->"
  size_t begin = 0;
  size_t end = 0;
  size_t contentBegin = 0;
  size_t contentEnd = 0;

  const HtmlAttr* Attr(std::string_view attrName) const;
  // True when the attribute holds token among its space-separated values
  // (ASCII letter case ignored), as rel="icon" or rel="stylesheet".
  bool HasToken(std::string_view attrName, std::string_view token) const;
};

// Tokenizes the document. Fails on an unterminated comment, tag or raw-text
// element rather than guessing, because the bundle must never silently lose markup.
qm::Result<std::vector<HtmlToken>> ScanHtml(std::string_view html);

}  // namespace qm::tools
