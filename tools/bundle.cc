// Builds the offline bundle from the messenger page, its style sheet, scripts, images and module.
#include "tools/bundle.h"

#include <algorithm>
#include <botan_all.h>

#include "common/format.h"
#include "tools/html_scan.h"

namespace qm::tools {

namespace {

constexpr std::string_view kGlue = "glue.js";
constexpr std::string_view kApp = "app.js";
constexpr std::string_view kStyle = "style.css";
constexpr std::string_view kLogo = "quillmar_logo.png";
constexpr std::string_view kMark = "quillmar_mark.png";
constexpr std::string_view kHostedOpen = "hosted-only";
constexpr std::string_view kHostedClose = "/hosted-only";

std::vector<uint8_t> digest(std::string_view algo, std::span<const uint8_t> bytes) {
  auto h = Botan::HashFunction::create_or_throw(algo);
  h->update(bytes.data(), bytes.size());
  auto out = h->final();
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f");
  return std::string(s.substr(b, e - b + 1));
}

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f") == std::string_view::npos; }

struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

// Widens [begin, end) to whole lines when nothing but blanks shares its first
// and last line, so a removed element leaves no empty line behind.
std::pair<size_t, size_t> wholeLines(std::string_view html, size_t begin, size_t end) {
  size_t lineStart = html.rfind('\n', begin == 0 ? 0 : begin - 1);
  lineStart = (lineStart == std::string_view::npos || begin == 0) ? 0 : lineStart + 1;
  if (begin > 0 && html[begin - 1] == '\n') lineStart = begin;
  size_t lineEnd = html.find('\n', end);
  if (lineEnd == std::string_view::npos) lineEnd = html.size();
  if (isBlank(html.substr(lineStart, begin - lineStart)) && isBlank(html.substr(end, lineEnd - end))) {
    return {lineStart, lineEnd < html.size() ? lineEnd + 1 : lineEnd};
  }
  return {begin, end};
}

// An inline text must not close or escape its element: the browser would end
// the element there and run the rest as markup.
qm::Error checkInline(std::string_view what, std::string_view element, std::string_view text) {
  std::string lower = AsciiLower(text);
  if (lower.find("</" + std::string(element)) != std::string::npos) {
    return qm::Error::New("bundle: " + std::string(what) + " contains \"</" + std::string(element) +
                          "\" and cannot be inlined");
  }
  if (element == "script" && lower.find("<!--") != std::string::npos) {
    return qm::Error::New("bundle: " + std::string(what) + " contains \"<!--\" and cannot be inlined");
  }
  return {};
}

std::string dataUri(std::span<const uint8_t> png) { return "data:image/png;base64," + Base64(png); }

bool isTag(const HtmlToken& t, std::string_view name) { return t.kind == HtmlToken::Kind::Tag && t.name == name; }

bool isComment(const HtmlToken& t, std::string_view text) {
  return t.kind == HtmlToken::Kind::Comment && trim(t.comment) == text;
}

// The page being rewritten: its tokens outside the hosted-only blocks, and
// the edits collected so far, applied together at the end.
struct Page {
  const std::string& html;
  std::vector<const HtmlToken*> toks;
  std::vector<Edit> edits;

  // The one token pred accepts; what names it in the error when there are
  // none or several.
  template <typename Pred>
  qm::Result<const HtmlToken*> only(std::string_view what, Pred pred) const {
    const HtmlToken* hit = nullptr;
    size_t hits = 0;
    for (const HtmlToken* t : toks) {
      if (pred(*t)) {
        hit = t;
        ++hits;
      }
    }
    if (hits != 1) {
      return qm::Error::New("bundle: app.html must have exactly one " + std::string(what) + ", found " +
                            std::to_string(hits));
    }
    return hit;
  }

  // The comment right before a token, with only blanks between them.
  const HtmlToken* commentBefore(const HtmlToken* t) const {
    auto at = std::find(toks.begin(), toks.end(), t);
    if (at == toks.begin() || (*(at - 1))->kind != HtmlToken::Kind::Comment) return nullptr;
    const HtmlToken* c = *(at - 1);
    return isBlank(std::string_view(html).substr(c->end, t->begin - c->end)) ? c : nullptr;
  }
};

// Hosted-only blocks are cut out whole, and nothing inside them is looked at
// again: every later step sees only what is left.
qm::Error dropHostedBlocks(const std::vector<HtmlToken>& all, Page& page) {
  std::vector<std::pair<size_t, size_t>> hosted;
  for (size_t k = 0; k < all.size(); ++k) {
    const HtmlToken& t = all[k];
    if (isComment(t, kHostedOpen)) {
      size_t m = k + 1;
      while (m < all.size() && !isComment(all[m], kHostedClose)) {
        if (isComment(all[m], kHostedOpen)) return qm::Error::New("bundle: nested hosted-only block");
        ++m;
      }
      if (m == all.size()) return qm::Error::New("bundle: hosted-only block without its end marker");
      hosted.push_back(wholeLines(page.html, t.begin, all[m].end));
      k = m;
      continue;
    }
    if (isComment(t, kHostedClose)) return qm::Error::New("bundle: hosted-only end marker without its start");
    page.toks.push_back(&t);
  }
  for (auto [b, e] : hosted) page.edits.push_back({b, e, ""});
  return {};
}

qm::Error setTitle(Page& page) {
  auto title = page.only("<title>", [](const HtmlToken& t) { return isTag(t, "title"); });
  if (!title) return title.error();
  page.edits.push_back({(*title)->contentBegin, (*title)->contentEnd, std::string(kBundleTitle)});
  return {};
}

qm::Error inlineStyle(Page& page, const std::string& css) {
  auto link = page.only("style sheet link",
                        [](const HtmlToken& t) { return isTag(t, "link") && t.HasToken("rel", "stylesheet"); });
  if (!link) return link.error();
  if (const HtmlAttr* href = (*link)->Attr("href"); href == nullptr || href->value != kStyle) {
    return qm::Error::New("bundle: the style sheet link must point to style.css");
  }
  if (auto err = checkInline("style.css", "style", css)) return err;
  page.edits.push_back({(*link)->begin, (*link)->end, "<style>" + css + "</style>"});
  return {};
}

// Every script goes inline, in document order; the module rides right after
// the glue, as a script of its own that sets the global the glue reads.
// Returns the inline texts in document order, for the policy to pin.
qm::Result<std::vector<std::string>> inlineScripts(Page& page, const BundleInputs& in) {
  std::vector<const HtmlToken*> scripts;
  for (const HtmlToken* t : page.toks) {
    if (!isTag(*t, "script")) continue;
    if (t->Attr("src") == nullptr) {
      return qm::Error::New("bundle: app.html has an inline script; only external scripts can be pinned");
    }
    scripts.push_back(t);
  }
  if (scripts.empty() || scripts[0]->Attr("src")->value != kGlue) {
    return qm::Error::New("bundle: the first script of app.html must be glue.js");
  }
  bool haveApp = false;
  std::vector<std::string> texts;
  std::string wasmAssign = std::string(kWasmGlobal) + "=\"" + Base64(in.mainWasm) + "\";";
  for (size_t n = 0; n < scripts.size(); ++n) {
    const HtmlToken& t = *scripts[n];
    const std::string& src = t.Attr("src")->value;
    haveApp = haveApp || src == kApp;
    auto it = in.scripts.find(src);
    if (it == in.scripts.end()) return qm::Error::New("bundle: no text for script " + qm::Quote(src));
    if (auto err = checkInline(src, "script", it->second)) return err;
    std::string repl = "<script>" + it->second + "</script>";
    texts.push_back(it->second);
    if (n == 0) {
      // Separated from the glue like the page's own scripts are.
      std::string sep = "\n";
      if (scripts.size() > 1) {
        std::string_view between = std::string_view(page.html).substr(t.end, scripts[1]->begin - t.end);
        if (isBlank(between)) sep = std::string(between);
      }
      repl += sep + "<script>" + wasmAssign + "</script>";
      texts.push_back(wasmAssign);
    }
    page.edits.push_back({t.begin, t.end, repl});
  }
  if (!haveApp) return qm::Error::New("bundle: app.html does not load app.js");
  return texts;
}

// The page's policy pins the inline texts by hash, and the comment before it
// says so instead of what the served page's comment says.
qm::Error setPolicy(Page& page, const std::vector<std::string>& scriptTexts, const std::string& css) {
  auto csp = page.only("content policy meta tag", [](const HtmlToken& t) {
    const HtmlAttr* a = t.Attr("http-equiv");
    return isTag(t, "meta") && a != nullptr && AsciiLower(a->value) == "content-security-policy";
  });
  if (!csp) return csp.error();
  std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + BundlePolicy(scriptTexts, css) + "\">";
  const HtmlToken& m = **csp;
  if (const HtmlToken* c = page.commentBefore(&m)) {
    page.edits.push_back(
        {c->begin, m.end, std::string(kBundlePolicyComment) + page.html.substr(c->end, m.begin - c->end) + meta});
  } else {
    page.edits.push_back({m.begin, m.end, std::string(kBundlePolicyComment) + " " + meta});
  }
  return {};
}

// The module's integrity tag and its comment go: there is no module to fetch.
qm::Error dropWasmIntegrity(Page& page) {
  auto tag = page.only("wasm-integrity meta tag", [](const HtmlToken& t) {
    const HtmlAttr* a = t.Attr("name");
    return isTag(t, "meta") && a != nullptr && a->value == "wasm-integrity";
  });
  if (!tag) return tag.error();
  const HtmlToken* c = page.commentBefore(*tag);
  auto [b, e] = wholeLines(page.html, c != nullptr ? c->begin : (*tag)->begin, (*tag)->end);
  page.edits.push_back({b, e, ""});
  return {};
}

qm::Error inlineFavicon(Page& page, std::span<const uint8_t> png) {
  auto icon =
      page.only("favicon link", [](const HtmlToken& t) { return isTag(t, "link") && t.HasToken("rel", "icon"); });
  if (!icon) return icon.error();
  const HtmlAttr* href = (*icon)->Attr("href");
  if (href == nullptr || href->value != kLogo) return qm::Error::New("bundle: the favicon must be quillmar_logo.png");
  page.edits.push_back({href->valueBegin, href->valueEnd, dataUri(png)});
  return {};
}

qm::Error inlineHeaderMark(Page& page, std::span<const uint8_t> png) {
  auto mark = page.only("quillmar_mark.png image", [](const HtmlToken& t) {
    const HtmlAttr* a = t.Attr("src");
    return isTag(t, "img") && a != nullptr && a->value == kMark;
  });
  if (!mark) return mark.error();
  const HtmlAttr* src = (*mark)->Attr("src");
  page.edits.push_back({src->valueBegin, src->valueEnd, dataUri(png)});
  return {};
}

// Applied front to back into a new text; overlapping edits would mean the
// page is not shaped as the steps expect.
qm::Result<std::string> applyEdits(const std::string& html, std::vector<Edit> edits, size_t sizeHint) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  for (size_t k = 1; k < edits.size(); ++k) {
    if (edits[k].begin < edits[k - 1].end) return qm::Error::New("bundle: app.html elements overlap");
  }
  std::string out;
  out.reserve(sizeHint);
  size_t at = 0;
  for (const Edit& e : edits) {
    out.append(html, at, e.begin - at);
    out += e.text;
    at = e.end;
  }
  out.append(html, at, std::string::npos);
  return out;
}

}  // namespace

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Base64(std::span<const uint8_t> bytes) { return Botan::base64_encode(bytes.data(), bytes.size()); }

std::string Sha256Hex(std::span<const uint8_t> bytes) { return qm::HexEncode(digest("SHA-256", bytes)); }

std::string Sha384Integrity(std::span<const uint8_t> bytes) { return "sha384-" + Base64(digest("SHA-384", bytes)); }

std::string HashSource(std::string_view text) { return "'" + Sha384Integrity(Bytes(text)) + "'"; }

std::string ChecksumLine(std::span<const uint8_t> fileBytes, std::string_view name) {
  return Sha256Hex(fileBytes) + "  " + std::string(name) + "\n";
}

std::string BundlePolicy(const std::vector<std::string>& scriptTexts, std::string_view styleText) {
  std::string p = "default-src 'none'; script-src";
  for (const auto& s : scriptTexts) p += " " + HashSource(s);
  p += " 'wasm-unsafe-eval'; style-src " + HashSource(styleText);
  p += "; img-src data:; connect-src ws: wss:; base-uri 'none'; form-action 'none'";
  return p;
}

qm::Result<std::string> BuildBundle(const BundleInputs& in) {
  auto scanned = ScanHtml(in.appHtml);
  if (!scanned) return qm::Error::Wrap("bundle: app.html", scanned.error());
  Page page{in.appHtml, {}, {}};
  if (auto err = dropHostedBlocks(*scanned, page)) return err;
  if (auto err = setTitle(page)) return err;
  // The style and the scripts come before the policy, which pins their texts.
  if (auto err = inlineStyle(page, in.styleCss)) return err;
  auto scriptTexts = inlineScripts(page, in);
  if (!scriptTexts) return scriptTexts.error();
  if (auto err = setPolicy(page, *scriptTexts, in.styleCss)) return err;
  if (auto err = dropWasmIntegrity(page)) return err;
  if (auto err = inlineFavicon(page, in.logoPng)) return err;
  if (auto err = inlineHeaderMark(page, in.markPng)) return err;
  size_t sizeHint = in.appHtml.size() + in.mainWasm.size() * 4 / 3 + in.styleCss.size() + 4 * in.logoPng.size();
  return applyEdits(in.appHtml, std::move(page.edits), sizeHint);
}

}  // namespace qm::tools
