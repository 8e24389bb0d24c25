// Asset-tree assembly: gathers inputs, resolves build placeholders, builds the bundle, writes the tree.
#include "tools/assemble.h"

#include <fstream>
#include <set>
#include <system_error>

#include "common/format.h"
#include "tools/bundle.h"
#include "tools/js_comments.h"

namespace qm::tools {

namespace fs = std::filesystem;

namespace {

// Turns page sources, WebAssembly output, fonts, vendored code and documents into the tree to be
// served. Assemble reads everything into memory and passes it to CompleteTree, which asks a
// Resolver for each path. The Resolver fills placeholders by recursion, so a hash is taken over
// the finished bytes of the file it names, and it also generates the bundle and its checksum file.
// Results are kept in one shared cache, and included modules are dropped at the end. Nothing is
// written until the whole tree has been resolved.
constexpr std::string_view kPlaceholderStart = "@";
// Each kind ends in its colon, so none is a prefix of another: "SHA256:" does not match the start
// of "SHA256-12:". A new kind needs this too.
const std::vector<std::string_view> kKinds = {"INTEGRITY:", "SHA256:", "SHA256-12:", "SIZE-MB:", "INCLUDE:"};

// "5.9 MB": decimal megabytes with one digit, rounded half up, in integer arithmetic.
std::string sizeMB(size_t n) {
  // Adding half a unit before dividing does the rounding: 5,949,999 bytes give 59 tenths, "5.9
  // MB", and 5,950,000 give 60, "6.0 MB".
  size_t tenths = (n + 50000) / 100000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

std::string str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> vec(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool isTextAsset(std::string_view path) {
  // Only page code carries placeholders; documents and licences are copied as written.
  for (std::string_view ext : {".html", ".css", ".js", ".webmanifest"}) {
    // The length is tested first because the subtraction would wrap for a path shorter than the
    // extension, and substr would throw.
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return true;
  }
  return false;
}

// The page's own modules, which app.js includes. Their comments are written for the people who
// read the sources, and every visitor would download them: the assembled script goes without.
// Vendored code (vendor/) is included as published, its licence with it.
bool isOwnModule(std::string_view path) { return path.starts_with("app/") && path.ends_with(".js"); }

qm::Result<std::vector<uint8_t>> readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return qm::Error::New("cannot read " + p.string());
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) return qm::Error::New("cannot read " + p.string());
  return data;
}

qm::Error writeFile(const fs::path& p, const std::vector<uint8_t>& data) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (ec) return qm::Error::New("cannot create " + p.parent_path().string() + ": " + ec.message());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so the check after it also catches a write that fails only then,
  // as on a full disk. A failed open shows up in the same check.
  f.close();
  if (!f) return qm::Error::New("cannot write " + p.string());
  return {};
}

// Resolves assets lazily so each placeholder sees the final bytes of what it names.
class Resolver {
 public:
  explicit Resolver(FileTree inputs) : in_(std::move(inputs)) {}

  // Returns the finished bytes of a path and makes them on first request. The pointer leads into
  // done_, so it must not be used after Take().
  qm::Result<const std::vector<uint8_t>*> Get(const std::string& path) {
    if (auto it = done_.find(path); it != done_.end()) return &it->second;
    // busy_ holds the paths now being made. If a.js includes b.js and b.js includes a.js, the
    // second request for a.js ends here and not in endless recursion.
    if (busy_.count(path) != 0) return qm::Error::New("placeholder cycle through " + qm::Quote(path));
    busy_.insert(path);
    auto made = make(path);
    // Removed before the result is checked, so a failure does not leave the path marked as busy.
    busy_.erase(path);
    if (!made) return made.error();
    auto [it, _] = done_.emplace(path, std::move(*made));
    return &it->second;
  }

  // The tree to serve: a module that was included into another file is not served on its own.
  FileTree Take() {
    // Must wait until everything is resolved, since a module may be included by several files.
    // Take() empties the cache, so it has to be the last call.
    for (const auto& p : included_) done_.erase(p);
    return std::move(done_);
  }
  const FileTree& Inputs() const { return in_; }

 private:
  qm::Result<std::string> text(const std::string& path) {
    auto r = Get(path);
    if (!r) return r.error();
    return str(**r);
  }

  qm::Result<std::vector<uint8_t>> make(const std::string& path) {
    // The two generated names are handled before the inputs are searched. CompleteTree has already
    // refused inputs with these names.
    if (path == kBundleName) return makeBundle();
    if (path == kChecksumName) {
      auto b = Get(std::string(kBundleName));
      if (!b) return b.error();
      return vec(ChecksumLine(**b, kBundleName));
    }
    auto it = in_.find(path);
    if (it == in_.end()) return qm::Error::New("unknown asset " + qm::Quote(path));
    // Fonts, images, WebAssembly and documents pass through byte for byte, so an "@" in them has
    // no meaning.
    if (!isTextAsset(path)) return it->second;
    auto filled = FillPlaceholders(
        str(it->second), [this](const std::string& p) { return Get(p); }, &included_);
    if (!filled) return qm::Error::Wrap(path, filled.error());
    if (isOwnModule(path)) {
      auto stripped = StripJsComments(*filled);
      if (!stripped) return qm::Error::Wrap(path, stripped.error());
      return vec(*stripped);
    }
    return vec(*filled);
  }

  // Collects resolved files, not raw inputs. None of the text files gathered here may name the
  // bundle or its checksum in a placeholder: that would ask for the bundle while it is being made,
  // and Get reports a cycle.
  qm::Result<std::vector<uint8_t>> makeBundle() {
    BundleInputs bi;
    for (auto [field, name] : {std::pair{&bi.appHtml, "app.html"}, {&bi.styleCss, "style.css"}}) {
      auto t = text(name);
      if (!t) return t.error();
      *field = std::move(*t);
    }
    for (auto [field, name] : {std::pair{&bi.mainWasm, "main.wasm"}, {&bi.logoPng, "quillmar_logo.png"},
                               {&bi.markPng, "quillmar_mark.png"}}) {
      auto b = Get(name);
      if (!b) return b.error();
      *field = **b;
    }
    // Every .js asset the page might load is offered; the builder takes the ones it names.
    for (const auto& [p, _] : in_) {
      // No slash means a script in the root of the tree, which leaves out app/ and vendor/.
      if (p.find('/') == std::string::npos && p.size() > 3 && p.substr(p.size() - 3) == ".js") {
        auto t = text(p);
        if (!t) return t.error();
        bi.scripts[p] = std::move(*t);
      }
    }
    auto bundle = BuildBundle(bi);
    if (!bundle) return bundle.error();
    return vec(*bundle);
  }

  FileTree in_;
  // Finished files by path. A path that failed is not stored here.
  FileTree done_;
  std::set<std::string> busy_;
  // Filled by FillPlaceholders for INCLUDE only. A file that is merely hashed or measured stays in
  // the served tree.
  std::set<std::string> included_;
};

}  // namespace

const std::vector<SourceFile>& WasmFiles() {
  static const std::vector<SourceFile> files = {{"main.wasm", "main.wasm"}, {"glue.js", "glue.js"}};
  return files;
}

const std::vector<SourceFile>& FontFiles() {
  static const std::vector<SourceFile> files = {
      // The "standard" file carries both variable axes, weight and width.
      {"@fontsource-variable/archivo/files/archivo-latin-standard-normal.woff2", "fonts/archivo-latin-var.woff2"},
      {"@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-400-normal.woff2", "fonts/ibm-plex-mono-latin-400.woff2"},
      {"@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-500-normal.woff2", "fonts/ibm-plex-mono-latin-500.woff2"},
      {"@fontsource/ibm-plex-mono/files/ibm-plex-mono-latin-600-normal.woff2", "fonts/ibm-plex-mono-latin-600.woff2"},
      {"@fontsource-variable/archivo/LICENSE", "fonts/ARCHIVO-OFL.txt"},
      {"@fontsource/ibm-plex-mono/LICENSE", "fonts/IBM-PLEX-MONO-OFL.txt"},
  };
  return files;
}

// These paths are looked up below the same directory as the fonts. The target must be named by an
// INCLUDE placeholder, or it is served as a file of its own.
const std::vector<SourceFile>& VendorFiles() {
  static const std::vector<SourceFile> files = {
      // Included into app.js; its licence travels in its opening comment.
      {"qrcode-generator/dist/qrcode.js", "vendor/qrcode-generator.js"},
  };
  return files;
}

const std::vector<SourceFile>& DocFiles() {
  static const std::vector<SourceFile> files = {
      {"PROTOCOL.md", "docs/PROTOCOL.md"},
      {"DESIGN.md", "docs/DESIGN.md"},
      {"SECURITY-ANALYSIS.md", "docs/SECURITY-ANALYSIS.md"},
      {"ROADMAP.md", "docs/ROADMAP.md"},
      {"CHAT-CONTROL.md", "docs/CHAT-CONTROL.md"},
  };
  return files;
}

// Copies the text and replaces each placeholder of the form @KIND:name@. In "x@SHA256-12:a.js@y"
// the start is at 1, the name runs from 12 to 15 and the closing sign is at 16. The output is "x",
// twelve hex digits and "y".
qm::Result<std::string> FillPlaceholders(std::string_view text, const AssetLookup& lookup,
                                         std::set<std::string>* included) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (true) {
    size_t p = text.find(kPlaceholderStart, at);
    if (p == std::string_view::npos) break;
    std::string_view kind;
    for (std::string_view k : kKinds) {
      if (text.substr(p + 1, k.size()) == k) kind = k;
    }
    if (kind.empty()) {
      // An "@" without a known kind, as in a CSS "@media", is ordinary text. Only that one
      // character is passed over, so a placeholder may start right after it.
      out.append(text.substr(at, p + 1 - at));
      at = p + 1;
      continue;
    }
    size_t nameBegin = p + 1 + kind.size();
    size_t close = text.find('@', nameBegin);
    // An empty name, a missing end, or white space, quotes or angle brackets in the name stop the
    // build. Otherwise a forgotten "@" would swallow text up to the next one.
    if (close == std::string_view::npos || close == nameBegin ||
        text.substr(nameBegin, close - nameBegin).find_first_of(" \t\r\n\"'<>") != std::string_view::npos) {
      return qm::Error::New("malformed placeholder at byte " + std::to_string(p));
    }
    std::string name(text.substr(nameBegin, close - nameBegin));
    auto bytes = lookup(name);
    if (!bytes) return bytes.error();
    out.append(text.substr(at, p - at));
    if (kind == "INTEGRITY:") {
      out += Sha384Integrity(**bytes);
    } else if (kind == "SHA256:") {
      out += Sha256Hex(**bytes);
    } else if (kind == "SIZE-MB:") {
      out += sizeMB((*bytes)->size());
    } else if (kind == "INCLUDE:") {
      // Inserted text is not scanned again, as the search goes on in the source text. The lookup
      // has to return it already filled.
      out += str(**bytes);
      if (included != nullptr) included->insert(name);
    } else {
      // Takes the one kind left, SHA256-12. A kind added to the list without its own branch would
      // end up here.
      out += Sha256Hex(**bytes).substr(0, 12);
    }
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

qm::Result<FileTree> CompleteTree(FileTree inputs) {
  // A copy of a generated file among the inputs would be silently replaced.
  for (std::string_view generated : {kBundleName, kChecksumName}) {
    if (inputs.count(std::string(generated)) != 0) {
      return qm::Error::New(qm::Quote(generated) + " is generated and must not be among the sources");
    }
  }
  Resolver r(std::move(inputs));
  std::vector<std::string> names;
  // Asking for every path, not just those that others refer to, puts each input in the tree and
  // brings up its errors.
  for (const auto& [p, _] : r.Inputs()) names.push_back(p);
  names.emplace_back(kBundleName);
  names.emplace_back(kChecksumName);
  for (const auto& p : names) {
    auto got = r.Get(p);
    if (!got) return got.error();
  }
  return r.Take();
}

qm::Error Assemble(const AssembleOptions& opts) {
  FileTree in;
  std::error_code ec;
  if (!fs::is_directory(opts.src, ec)) return qm::Error::New("no page sources in " + opts.src.string());
  // Sorted walk: the tree's content must not depend on directory order.
  std::vector<fs::path> srcFiles;
  for (auto it = fs::recursive_directory_iterator(opts.src, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) srcFiles.push_back(it->path());
  }
  // The walk stops at the first error without throwing, so this check tells a complete list from
  // one cut short.
  if (ec) return qm::Error::New("cannot list " + opts.src.string() + ": " + ec.message());
  for (const auto& p : srcFiles) {
    auto data = readFile(p);
    if (!data) return data.error();
    // Paths relative to the source directory with forward slashes on every platform, which the
    // tests for "app/" and for root scripts rely on.
    in[fs::relative(p, opts.src).generic_string()] = std::move(*data);
  }
  auto add = [&](const fs::path& dir, const std::vector<SourceFile>& files) -> qm::Error {
    for (const auto& f : files) {
      auto data = readFile(dir / f.from);
      if (!data) return data.error();
      // Also catches a page source that has the same path as a build product or a font.
      if (in.count(f.to) != 0) return qm::Error::New("two sources for " + qm::Quote(f.to));
      in[f.to] = std::move(*data);
    }
    return {};
  };
  if (auto err = add(opts.wasm, WasmFiles())) return err;
  if (auto err = add(opts.fonts, FontFiles())) return err;
  if (auto err = add(opts.fonts, VendorFiles())) return err;
  if (auto err = add(opts.docs, DocFiles())) return err;

  auto tree = CompleteTree(std::move(in));
  if (!tree) return tree.error();

  // Write beside the target, then swap, so a failed run leaves the old tree whole.
  fs::path out = opts.out;
  fs::path tmp = out;
  // Appends to the name itself, so "dist" becomes "dist.tmp" beside it. With /= the new tree would
  // lie inside the old one and be removed with it.
  tmp += ".tmp";
  // Leftovers of an interrupted run would otherwise be moved into place with the new files.
  fs::remove_all(tmp, ec);
  for (const auto& [p, data] : *tree) {
    if (auto err = writeFile(tmp / p, data)) return err;
  }
  // The old tree has to go first, because a rename onto a directory that is not empty fails.
  fs::remove_all(out, ec);
  if (ec) return qm::Error::New("cannot remove " + out.string() + ": " + ec.message());
  fs::rename(tmp, out, ec);
  if (ec) return qm::Error::New("cannot move " + tmp.string() + " to " + out.string() + ": " + ec.message());
  return {};
}

}  // namespace qm::tools
