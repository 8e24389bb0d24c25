// Serving files, directories and their errors from an asset tree.
#include "relay/fileserver.h"

#include "relay/headers.h"
#include "relay/mime.h"
#include "relay/sys.h"
#include "relay/text.h"
#include "relay/url.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace relay {
namespace {

constexpr std::string_view kIndexPage = "/index.html";

bool isGetOrHead(const Request& req) {
  return req.method() == http::verb::get || req.method() == http::verb::head;
}

std::string rawQuery(const Exchange& ex) {
  auto t = ParseTarget(ex.request().target());
  return t ? t->rawQuery : std::string();
}

void localRedirect(Exchange& ex, std::string newPath) {
  if (std::string q = rawQuery(ex); !q.empty()) newPath += "?" + q;
  SetHeader(ex.response(), "Location", newPath);
  ex.response().result(http::status::moved_permanently);
}

void serveError(Exchange& ex, OpenError err) {
  // A validator or caching header belongs to the file, not to the error.
  Response& res = ex.response();
  res.erase(http::field::cache_control);
  res.erase(http::field::etag);
  res.erase(http::field::last_modified);
  switch (err) {
    case OpenError::kNotExist:
      ex.Error(http::status::not_found, kNotFound);
      break;
    case OpenError::kPermission:
      ex.Error(http::status::forbidden, kForbidden);
      break;
    case OpenError::kOther:
      ex.Error(http::status::internal_server_error, kInternalError);
      break;
  }
}

void setLastModified(Response& res, const std::optional<std::time_t>& modTime) {
  if (modTime && *modTime != 0) res.set(http::field::last_modified, FormatHTTPDate(*modTime));
}

void writeNotModified(Response& res) {
  res.erase(http::field::content_type);
  res.erase(http::field::content_length);
  res.erase(http::field::content_encoding);
  res.result(http::status::not_modified);
}

enum class Cond { kNone, kTrue, kFalse };

// True when a comma-separated list of entity tags holds "*" or a tag that
// matches etag, the file's own (empty when it has none, as files on disk do:
// then only "*" matches). The weak comparison (If-None-Match) ignores a "W/"
// in front of a listed tag; the strong one (If-Match) does not, and our tags
// are never weak. A listed tag that holds a comma is split in pieces, none of
// which equals one of ours (hex digits in quotes).
bool listMatches(std::string_view v, std::string_view etag, bool weak) {
  size_t start = 0;
  while (start <= v.size()) {
    size_t comma = v.find(',', start);
    std::string_view item = TrimBlanks(v.substr(start, comma == v.npos ? v.npos : comma - start));
    if (item == "*") return true;
    if (weak && item.substr(0, 2) == "W/") item.remove_prefix(2);
    if (!etag.empty() && item == etag) return true;
    if (comma == v.npos) break;
    start = comma + 1;
  }
  return false;
}

Cond checkIfModifiedSince(const Request& req, const std::optional<std::time_t>& modTime) {
  if (!isGetOrHead(req)) return Cond::kNone;
  auto it = req.find(http::field::if_modified_since);
  if (it == req.end() || it->value().empty() || !modTime || *modTime == 0) return Cond::kNone;
  auto t = ParseHTTPDate(it->value());
  if (!t) return Cond::kNone;
  return *modTime <= *t ? Cond::kFalse : Cond::kTrue;
}

// Runs the conditional-request checks of RFC 9110 section 13.2.2. Returns true
// when the reply (304 or 412) is complete.
bool checkPreconditions(Exchange& ex, const AssetFile& file) {
  const Request& req = ex.request();
  const std::optional<std::time_t>& modTime = file.modTime;
  Cond ch = Cond::kNone;
  if (auto it = req.find(http::field::if_match); it != req.end()) {
    ch = listMatches(it->value(), file.etag, false) ? Cond::kTrue : Cond::kFalse;
  } else if (auto ius = req.find(http::field::if_unmodified_since);
             ius != req.end() && modTime && *modTime != 0) {
    if (auto t = ParseHTTPDate(ius->value())) ch = *modTime <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (ch == Cond::kFalse) {
    ex.response().result(http::status::precondition_failed);
    return true;
  }
  if (auto it = req.find(http::field::if_none_match); it != req.end()) {
    if (listMatches(it->value(), file.etag, true)) {
      if (isGetOrHead(req)) {
        writeNotModified(ex.response());
      } else {
        ex.response().result(http::status::precondition_failed);
      }
      return true;
    }
  } else if (checkIfModifiedSince(req, modTime) == Cond::kFalse) {
    writeNotModified(ex.response());
    return true;
  }
  return false;
}

std::string extension(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') return std::string(name.substr(i));
  }
  return {};
}

// The href of a listing entry: the name escaped as a path, with "./" in front
// when its first element would otherwise read as a URL scheme.
std::string entryHref(const std::string& name) {
  std::string escaped = EscapePath(name);
  size_t colon = escaped.find(':'), slash = escaped.find('/');
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
    return "./" + escaped;
  }
  return escaped;
}

void dirList(Exchange& ex, const AssetFS& fs, const AssetFile& dir) {
  auto listed = fs.ReadDir(dir);
  if (std::holds_alternative<OpenError>(listed)) {
    Response& res = ex.response();
    res.erase(http::field::cache_control);
    res.erase(http::field::last_modified);
    ex.Error(http::status::internal_server_error, kDirReadError);
    return;
  }
  auto entries = std::get<std::vector<DirEntry>>(std::move(listed));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  Response& res = ex.response();
  res.set(http::field::content_type, "text/html; charset=utf-8");
  std::string& body = res.body();
  body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : entries) {
    std::string name = e.isDir ? e.name + "/" : e.name;
    body += "<a href=\"" + entryHref(name) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
}

void serveContent(Exchange& ex, const AssetFS& fs, AssetFile file) {
  Response& res = ex.response();
  setLastModified(res, file.modTime);
  // Set before the checks: a 304 carries the validator a 200 would.
  if (!file.etag.empty()) res.set(http::field::etag, file.etag);
  if (checkPreconditions(ex, file)) return;
  if (res.find(http::field::content_type) == res.end()) {
    std::string type = TypeByExtension(extension(BaseName(file.name)));
    if (type.empty()) type = DetectContentType(fs.Head(file, kSniffLen));
    res.set(http::field::content_type, type);
  }
  BodySource body;
  body.size = file.size;
  body.bytes = file.bytes;
  body.file = std::move(file.fd);
  ex.SetBody(std::move(body));
}

}  // namespace

std::string FormatHTTPDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::tm tm = UTCTime(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view s) {
  std::string text(s);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                             "%a %b %e %H:%M:%S %Y"}) {
    if (auto t = ParseUTCTime(text, layout)) return t;
  }
  return std::nullopt;
}

void FileServer::Serve(Exchange& ex, std::string_view urlPath) const {
  std::string upath(urlPath);
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  const std::string name = CleanPath(upath);

  // ".../index.html" is shown under its directory's own address.
  if (upath.size() >= kIndexPage.size() &&
      upath.compare(upath.size() - kIndexPage.size(), kIndexPage.size(), kIndexPage) == 0) {
    localRedirect(ex, "./");
    return;
  }

  auto opened = fs_->Open(name);
  if (auto* err = std::get_if<OpenError>(&opened)) {
    serveError(ex, *err);
    return;
  }
  AssetFile file = std::get<AssetFile>(std::move(opened));

  // Canonical addresses: a directory ends in "/", a file does not.
  if (file.isDir) {
    if (upath.back() != '/') {
      localRedirect(ex, BaseName(upath) + "/");
      return;
    }
  } else if (upath.back() == '/') {
    localRedirect(ex, "../" + BaseName(upath));
    return;
  }

  if (file.isDir) {
    std::string index = name == "/" ? std::string(kIndexPage) : name + std::string(kIndexPage);
    auto idx = fs_->Open(index);
    if (auto* f = std::get_if<AssetFile>(&idx); f != nullptr && !f->isDir) {
      file = std::move(*f);
    }
  }

  if (file.isDir) {
    if (checkIfModifiedSince(ex.request(), file.modTime) == Cond::kFalse) {
      writeNotModified(ex.response());
      return;
    }
    setLastModified(ex.response(), file.modTime);
    dirList(ex, *fs_, file);
    return;
  }
  serveContent(ex, *fs_, std::move(file));
}

}  // namespace relay
