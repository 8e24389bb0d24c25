// HTML tokenizer: start tags, attributes, comments and raw-text element bodies.
#include "tools/html_scan.h"

namespace qm::tools {

namespace {

// Turns HTML text into a flat list of start tags and comments, in document order, whose byte
// offsets let a caller cut or replace parts of the input. ScanHtml makes one forward pass and uses
// findEndTag to step over elements whose body is raw text. Names are stored in lower case, so
// lookups through Attr need a lower-case name. Unterminated constructs return an error instead of
// a partial list.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Finds "</name" (any letter case) followed by a space, "/" or ">" from pos on.
size_t findEndTag(std::string_view html, std::string_view name, size_t pos) {
  // Only the html side is lowered, so name must already be lower case. The check on the following
  // character keeps a longer name such as "scripts" from ending a script element.
  while (true) {
    pos = html.find("</", pos);
    if (pos == std::string_view::npos) return pos;
    size_t n = pos + 2;
    if (n + name.size() <= html.size() && AsciiLower(html.substr(n, name.size())) == name) {
      size_t after = n + name.size();
      if (after < html.size() && (isSpace(html[after]) || html[after] == '>' || html[after] == '/')) {
        return pos;
      }
    }
    pos += 2;
  }
}

}  // namespace

const HtmlAttr* HtmlToken::Attr(std::string_view attrName) const {
  // With duplicate attributes the first one wins, as in browsers.
  for (const auto& a : attrs) {
    if (a.name == attrName) return &a;
  }
  return nullptr;
}

bool HtmlToken::HasToken(std::string_view attrName, std::string_view token) const {
  const HtmlAttr* a = Attr(attrName);
  if (a == nullptr) return false;
  std::string v = AsciiLower(a->value);
  std::string want = AsciiLower(token);
  size_t i = 0;
  // Compares whole space-separated words, so rel="shortcut icon" has the token "icon" but
  // rel="icons" does not.
  while (i < v.size()) {
    while (i < v.size() && isSpace(v[i])) ++i;
    size_t j = i;
    while (j < v.size() && !isSpace(v[j])) ++j;
    if (j > i && v.compare(i, j - i, want) == 0) return true;
    i = j;
  }
  return false;
}

qm::Result<std::vector<HtmlToken>> ScanHtml(std::string_view html) {
  std::vector<HtmlToken> tokens;
  size_t i = 0;
  while (true) {
    i = html.find('<', i);
    if (i == std::string_view::npos) break;
    if (html.substr(i, 4) == "<!--") {
      size_t close = html.find("-->", i + 4);
      if (close == std::string_view::npos) {
        return qm::Error::New("html: unterminated comment at byte " + std::to_string(i));
      }
      HtmlToken t;
      t.kind = HtmlToken::Kind::Comment;
      t.comment = std::string(html.substr(i + 4, close - (i + 4)));
      t.begin = i;
      t.end = close + 3;
      tokens.push_back(std::move(t));
      i = close + 3;
      continue;
    }
    if (i + 1 >= html.size() || !isAlpha(html[i + 1])) {
      // End tags, doctype and stray "<" carry nothing the tools look for.
      ++i;
      continue;
    }
    HtmlToken t;
    t.begin = i;
    size_t p = i + 1;
    while (p < html.size() && !isSpace(html[p]) && html[p] != '>' && html[p] != '/') ++p;
    t.name = AsciiLower(html.substr(i + 1, p - (i + 1)));
    bool closed = false;
    // Each round reads one attribute or the closing bracket. A stray "=" gives an empty name but
    // is then consumed as the value separator, so p still advances.
    while (p < html.size()) {
      while (p < html.size() && (isSpace(html[p]) || html[p] == '/')) ++p;
      if (p >= html.size()) break;
      if (html[p] == '>') {
        closed = true;
        ++p;
        break;
      }
      size_t nameBegin = p;
      // A slash ends the name only directly before the closing bracket.
      while (p < html.size() && !isSpace(html[p]) && html[p] != '>' && html[p] != '=' &&
             !(html[p] == '/' && p + 1 < html.size() && html[p + 1] == '>')) {
        ++p;
      }
      HtmlAttr a;
      a.name = AsciiLower(html.substr(nameBegin, p - nameBegin));
      // An attribute without "=" keeps this empty range. The lookahead uses q, leaving p in place
      // so that the next word is read as its own attribute.
      a.valueBegin = a.valueEnd = p;
      size_t q = p;
      while (q < html.size() && isSpace(html[q])) ++q;
      if (q < html.size() && html[q] == '=') {
        ++q;
        while (q < html.size() && isSpace(html[q])) ++q;
        if (q < html.size() && (html[q] == '"' || html[q] == '\'')) {
          char quote = html[q];
          size_t close = html.find(quote, q + 1);
          if (close == std::string_view::npos) {
            return qm::Error::New("html: unterminated attribute value at byte " + std::to_string(q));
          }
          // The range excludes the quotes, so replacing it leaves them standing.
          a.valueBegin = q + 1;
          a.valueEnd = close;
          p = close + 1;
        } else {
          a.valueBegin = q;
          while (q < html.size() && !isSpace(html[q]) && html[q] != '>') ++q;
          a.valueEnd = q;
          p = q;
        }
        a.value = std::string(html.substr(a.valueBegin, a.valueEnd - a.valueBegin));
      }
      t.attrs.push_back(std::move(a));
    }
    if (!closed) return qm::Error::New("html: unterminated tag <" + t.name + "> at byte " + std::to_string(i));
    t.end = p;
    t.contentBegin = t.contentEnd = p;
    // Markup inside these bodies is text and must not yield tokens. For a title element at byte 0
    // with the text "Hi", the content range is 7 to 9 and end is 17; for other elements the range
    // stays empty and end covers just the start tag.
    if (t.name == "script" || t.name == "style" || t.name == "title" || t.name == "textarea") {
      size_t endTag = findEndTag(html, t.name, p);
      if (endTag == std::string_view::npos) {
        return qm::Error::New("html: <" + t.name + "> without its end tag at byte " + std::to_string(i));
      }
      size_t gt = html.find('>', endTag);
      if (gt == std::string_view::npos) return qm::Error::New("html: unterminated end tag </" + t.name + ">");
      t.contentEnd = endTag;
      t.end = gt + 1;
    }
    i = t.end;
    tokens.push_back(std::move(t));
  }
  return tokens;
}

}  // namespace qm::tools
