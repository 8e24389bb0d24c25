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
  const std::string& html = in.appHtml;
  auto scanned = ScanHtml(html);
  if (!scanned) return qm::Error::Wrap("bundle: app.html", scanned.error());
  const std::vector<HtmlToken>& all = *scanned;

  std::vector<Edit> edits;

  // Hosted-only blocks go first: nothing inside them is looked at again.
  std::vector<std::pair<size_t, size_t>> hosted;
  std::vector<const HtmlToken*> toks;
  for (size_t k = 0; k < all.size(); ++k) {
    const HtmlToken& t = all[k];
    if (t.kind == HtmlToken::Kind::Comment && trim(t.comment) == kHostedOpen) {
      size_t m = k + 1;
      while (m < all.size() && !(all[m].kind == HtmlToken::Kind::Comment && trim(all[m].comment) == kHostedClose)) {
        if (all[m].kind == HtmlToken::Kind::Comment && trim(all[m].comment) == kHostedOpen) {
          return qm::Error::New("bundle: nested hosted-only block");
        }
        ++m;
      }
      if (m == all.size()) return qm::Error::New("bundle: hosted-only block without its end marker");
      hosted.push_back(wholeLines(html, t.begin, all[m].end));
      k = m;
      continue;
    }
    if (t.kind == HtmlToken::Kind::Comment && trim(t.comment) == kHostedClose) {
      return qm::Error::New("bundle: hosted-only end marker without its start");
    }
    toks.push_back(&t);
  }
  for (auto [b, e] : hosted) edits.push_back({b, e, ""});

  auto only = [&](std::string_view what, auto pred) -> qm::Result<size_t> {
    std::vector<size_t> hits;
    for (size_t k = 0; k < toks.size(); ++k) {
      if (pred(*toks[k])) hits.push_back(k);
    }
    if (hits.size() != 1) {
      return qm::Error::New("bundle: app.html must have exactly one " + std::string(what) + ", found " +
                            std::to_string(hits.size()));
    }
    return hits[0];
  };
  auto commentBefore = [&](size_t k) -> const HtmlToken* {
    if (k == 0 || toks[k - 1]->kind != HtmlToken::Kind::Comment) return nullptr;
    const HtmlToken* c = toks[k - 1];
    return isBlank(std::string_view(html).substr(c->end, toks[k]->begin - c->end)) ? c : nullptr;
  };
  auto isTag = [](const HtmlToken& t, std::string_view name) {
    return t.kind == HtmlToken::Kind::Tag && t.name == name;
  };

  // 1. Title.
  auto title = only("<title>", [&](const HtmlToken& t) { return isTag(t, "title"); });
  if (!title) return title.error();
  edits.push_back({toks[*title]->contentBegin, toks[*title]->contentEnd, std::string(kBundleTitle)});

  // 6 and 8 first: the inline texts decide the policy of step 2.
  auto style = only("style sheet link", [&](const HtmlToken& t) { return isTag(t, "link") && t.HasToken("rel", "stylesheet"); });
  if (!style) return style.error();
  if (const HtmlAttr* href = toks[*style]->Attr("href"); href == nullptr || href->value != kStyle) {
    return qm::Error::New("bundle: the style sheet link must point to style.css");
  }
  if (auto err = checkInline("style.css", "style", in.styleCss)) return err;
  edits.push_back({toks[*style]->begin, toks[*style]->end, "<style>" + in.styleCss + "</style>"});

  std::vector<size_t> scripts;
  for (size_t k = 0; k < toks.size(); ++k) {
    if (!isTag(*toks[k], "script")) continue;
    if (toks[k]->Attr("src") == nullptr) {
      return qm::Error::New("bundle: app.html has an inline script; only external scripts can be pinned");
    }
    scripts.push_back(k);
  }
  if (scripts.empty() || toks[scripts[0]]->Attr("src")->value != kGlue) {
    return qm::Error::New("bundle: the first script of app.html must be glue.js");
  }
  bool haveApp = false;
  std::vector<std::string> inlineScripts;
  std::string wasmAssign = std::string(kWasmGlobal) + "=\"" + Base64(in.mainWasm) + "\";";
  for (size_t n = 0; n < scripts.size(); ++n) {
    const HtmlToken& t = *toks[scripts[n]];
    const std::string& src = t.Attr("src")->value;
    haveApp = haveApp || src == kApp;
    auto it = in.scripts.find(src);
    if (it == in.scripts.end()) return qm::Error::New("bundle: no text for script " + qm::Quote(src));
    if (auto err = checkInline(src, "script", it->second)) return err;
    std::string repl = "<script>" + it->second + "</script>";
    inlineScripts.push_back(it->second);
    if (n == 0) {
      // The module rides right after the glue, separated like the page's own scripts.
      std::string sep = "\n";
      if (scripts.size() > 1) {
        std::string_view between = std::string_view(html).substr(t.end, toks[scripts[1]]->begin - t.end);
        if (isBlank(between)) sep = std::string(between);
      }
      repl += sep + "<script>" + wasmAssign + "</script>";
      inlineScripts.push_back(wasmAssign);
    }
    edits.push_back({t.begin, t.end, repl});
  }
  if (!haveApp) return qm::Error::New("bundle: app.html does not load app.js");

  // 2. The page policy and the comment before it.
  auto csp = only("content policy meta tag", [&](const HtmlToken& t) {
    const HtmlAttr* a = t.Attr("http-equiv");
    return isTag(t, "meta") && a != nullptr && AsciiLower(a->value) == "content-security-policy";
  });
  if (!csp) return csp.error();
  {
    std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                       BundlePolicy(inlineScripts, in.styleCss) + "\">";
    const HtmlToken& m = *toks[*csp];
    if (const HtmlToken* c = commentBefore(*csp)) {
      edits.push_back({c->begin, m.end,
                       std::string(kBundlePolicyComment) + html.substr(c->end, m.begin - c->end) + meta});
    } else {
      edits.push_back({m.begin, m.end, std::string(kBundlePolicyComment) + " " + meta});
    }
  }

  // 3. The module's integrity tag and its comment: there is no module to fetch.
  auto wasmMeta = only("wasm-integrity meta tag", [&](const HtmlToken& t) {
    const HtmlAttr* a = t.Attr("name");
    return isTag(t, "meta") && a != nullptr && a->value == "wasm-integrity";
  });
  if (!wasmMeta) return wasmMeta.error();
  {
    const HtmlToken* c = commentBefore(*wasmMeta);
    auto [b, e] = wholeLines(html, c != nullptr ? c->begin : toks[*wasmMeta]->begin, toks[*wasmMeta]->end);
    edits.push_back({b, e, ""});
  }

  // 4. Favicon.
  auto icon = only("favicon link", [&](const HtmlToken& t) { return isTag(t, "link") && t.HasToken("rel", "icon"); });
  if (!icon) return icon.error();
  {
    const HtmlAttr* href = toks[*icon]->Attr("href");
    if (href == nullptr || href->value != kLogo) return qm::Error::New("bundle: the favicon must be quillmar_logo.png");
    edits.push_back({href->valueBegin, href->valueEnd, dataUri(in.logoPng)});
  }

  // 7. Header mark.
  auto mark = only("quillmar_mark.png image", [&](const HtmlToken& t) {
    const HtmlAttr* a = t.Attr("src");
    return isTag(t, "img") && a != nullptr && a->value == kMark;
  });
  if (!mark) return mark.error();
  {
    const HtmlAttr* src = toks[*mark]->Attr("src");
    edits.push_back({src->valueBegin, src->valueEnd, dataUri(in.markPng)});
  }

  // Apply back to front; overlapping edits would mean the page is not shaped as expected.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  for (size_t k = 1; k < edits.size(); ++k) {
    if (edits[k].begin < edits[k - 1].end) return qm::Error::New("bundle: app.html elements overlap");
  }
  std::string out;
  out.reserve(html.size() + in.mainWasm.size() * 4 / 3 + in.styleCss.size() + 4 * in.logoPng.size());
  size_t at = 0;
  for (const Edit& e : edits) {
    out.append(html, at, e.begin - at);
    out += e.text;
    at = e.end;
  }
  out.append(html, at, std::string::npos);
  return out;
}

}  // namespace qm::tools
