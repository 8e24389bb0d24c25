// Opening files of the disk and built-in asset trees.
#include "relay/assetfs.h"

#include "common/format.h"
#include "relay/sys.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <filesystem>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace relay {
namespace {

// Opens, lists and samples files from a tree on disk or one held in memory, folding system errors
// into the few OpenError values. On disk, an open resolves the root and the requested name to
// link-free paths, checks that the second lies under the first, and then opens it. The AssetFile
// it yields is what listing and Head work from: POSIX lists through its descriptor, Windows
// resolves its name again. The memory tree is built once by Sub, which turns flat entry names into
// nodes with child lists, so later calls are map lookups.
OpenError fromErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return OpenError::kNotExist;
    case EACCES:
    case EPERM:
      return OpenError::kPermission;
    default:
      return OpenError::kOther;
  }
}

#ifndef _WIN32
// Fails when any part of the path is missing, so a nonexistent file is already reported here. *err
// is written only on failure.
std::optional<std::string> realPath(const std::string& p, int* err) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) {
    *err = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Expects two resolved paths. The character after the prefix must be a slash: with root
// "/srv/web", "/srv/web/a" passes, but "/srv/web2" has '2' at index 8 and fails. Root "/" needs
// its own case, because "/etc" has no second slash at index 1.
bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

#endif

}  // namespace

#ifdef _WIN32
namespace {

namespace fs = std::filesystem;

// Unlike fromErrno, this counts an invalid argument as a missing file rather than as kOther.
OpenError fromErrorCode(const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      ec == std::errc::filename_too_long || ec == std::errc::invalid_argument) {
    return OpenError::kNotExist;
  }
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) {
    return OpenError::kPermission;
  }
  return OpenError::kOther;
}

// The char8_t string makes the path constructor read the bytes as UTF-8; plain char would be read
// in the native narrow encoding.
fs::path fromUTF8(std::string_view s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string toUTF8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

// Takes generic paths, with "/" as separator. A drive root keeps its final slash, so for root
// "C:/" and path "C:/a" the character at index 3 is 'a' and the root.back() test accepts it.
bool withinW(const std::wstring& path, const std::wstring& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          (path[root.size()] == L'/' || root.back() == L'/'));
}

// The resolved path of a rooted tree name, or why there is none. Windows
// reads "\" and ":" as separators and drive or stream markers, so a name
// holding either is not a name of the tree.
std::variant<fs::path, OpenError> resolve(const std::string& rootText, std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; without it the view would end at that
  // leading NUL and be empty.
  if (name.empty() || name[0] != '/' ||
      name.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) {
    return OpenError::kNotExist;
  }
  std::error_code ec;
  fs::path root = fs::canonical(fromUTF8(rootText.empty() ? "." : rootText), ec);
  if (ec) return fromErrorCode(ec);
  // The leading slash is dropped because appending a rooted path replaces the left side's
  // directories: "C:/web" / "/a" would give "C:/a".
  fs::path resolved = fs::canonical(root / fromUTF8(name.substr(1)), ec);
  if (ec) return fromErrorCode(ec);
  if (!withinW(resolved.generic_wstring(), root.generic_wstring())) return OpenError::kNotExist;
  return resolved;
}

}  // namespace

std::variant<AssetFile, OpenError> DirFS::Open(std::string_view name) const {
  auto r = resolve(root_, name);
  if (auto* e = std::get_if<OpenError>(&r)) return *e;
  const fs::path& path = std::get<fs::path>(r);
  struct _stat64 st {};
  if (_wstat64(path.c_str(), &st) != 0) return fromErrno(errno);
  AssetFile f;
  f.name = std::string(name);
  f.isDir = (st.st_mode & _S_IFMT) == _S_IFDIR;
  // Checked before _wopen, so something that is neither a file nor a directory is refused without
  // being opened.
  if (!f.isDir && (st.st_mode & _S_IFMT) != _S_IFREG) return OpenError::kPermission;
  if (!f.isDir) {
    // Windows opens no directories as files; a directory is listed by path.
    int fd = _wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) return fromErrno(errno);
    f.fd = FileDescriptor(fd);
    // Size and time are read again from the open descriptor, so they describe the file that will
    // be read even if the path was replaced after the first stat.
    if (_fstat64(fd, &st) != 0) return fromErrno(errno);
    f.size = static_cast<uint64_t>(st.st_size);
  }
  f.modTime = st.st_mtime;
  return f;
}

std::variant<std::vector<DirEntry>, OpenError> DirFS::ReadDir(const AssetFile& dir) const {
  auto r = resolve(root_, dir.name);
  if (auto* e = std::get_if<OpenError>(&r)) return *e;
  std::error_code ec;
  std::vector<DirEntry> out;
  // A failed construction or increment ends the loop through ec, so ec is tested again afterwards
  // to tell an error from the end of the listing.
  for (auto it = fs::directory_iterator(std::get<fs::path>(r), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A separate code keeps one entry's failed type query from ending the listing; that entry is
    // listed as a non-directory.
    std::error_code typeEc;
    out.push_back(DirEntry{toUTF8(it->path().filename()), it->is_directory(typeEc)});
  }
  if (ec) return fromErrorCode(ec);
  return out;
}

std::string DirFS::Head(const AssetFile& file, size_t n) const {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n && file.fd) {
    long long r = ReadAt(file.fd.get(), buf.data() + got, n - got, got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}
#else
std::variant<AssetFile, OpenError> DirFS::Open(std::string_view name) const {
  // A NUL would cut the name short at c_str(), opening a different path from the one asked for.
  if (name.find('\0') != std::string_view::npos || name.empty() || name[0] != '/') {
    return OpenError::kNotExist;
  }
  int err = 0;
  std::string rootDir = root_.empty() ? "." : root_;
  auto root = realPath(rootDir, &err);
  if (!root) return fromErrno(err);
  // Resolving every link first and checking the result keeps a link that
  // points out of the tree from being followed; the resolved path contains no
  // links any more, so it is opened without following one.
  auto resolved = realPath(rootDir + std::string(name), &err);
  if (!resolved) return fromErrno(err);
  if (!within(*resolved, *root)) return OpenError::kNotExist;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // refuses it.
  int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return fromErrno(errno);
  AssetFile f;
  f.fd = FileDescriptor(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fromErrno(errno);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return OpenError::kPermission;
  // Regular reads from here on.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  f.name = std::string(name);
  f.isDir = S_ISDIR(st.st_mode);
  f.size = f.isDir ? 0 : static_cast<uint64_t>(st.st_size);
  f.modTime = st.st_mtime;
  return f;
}

std::variant<std::vector<DirEntry>, OpenError> DirFS::ReadDir(const AssetFile& dir) const {
  // closedir closes the descriptor it was given, so the listing gets a duplicate and dir keeps its
  // own. Both share one file offset, hence the rewind before reading.
  FileDescriptor fd(::dup(dir.fd.get()));
  if (!fd) return fromErrno(errno);
  ::lseek(fd.get(), 0, SEEK_SET);
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.get()));
  if (!d) return fromErrno(errno);
  fd.release();  // the listing owns it now
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems give no type in the entry, so it is looked up without following links. A
    // link to a directory is thus a non-directory here, as it is when d_type says DT_LNK.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(DirEntry{std::string(n), isDir});
  }
  if (errno != 0) return fromErrno(errno);
  return out;
}

std::string DirFS::Head(const AssetFile& file, size_t n) const {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    long long r = ReadAt(file.fd.get(), buf.data() + got, n - got, got);
    // An interrupted read is retried at the same offset; other errors and end of file leave the
    // loop with the bytes gathered so far.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}
#endif

qm::Result<std::shared_ptr<MemFS>> MemFS::Sub(std::span<const EmbeddedEntry> entries,
                                              std::string_view dir) {
  if (dir.empty() || dir.front() == '/' || dir.back() == '/' || dir == "." || dir == "..") {
    return qm::Error::New("sub " + qm::Quote(dir) + ": invalid name");
  }
  auto fs = std::shared_ptr<MemFS>(new MemFS());
  // The root exists even when no entry matches, so "/" opens as an empty directory. It also gives
  // the parent walk below a place to stop.
  fs->nodes_["/"].isDir = true;
  const std::string prefix = std::string(dir) + "/";
  for (const EmbeddedEntry& e : entries) {
    // The slash in prefix keeps "embedded2/x" out of the tree for "embedded".
    if (e.name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string_view rel = e.name.substr(prefix.size());
    // Every element must be a plain name: no empty, "." or ".." elements.
    size_t start = 0;
    while (true) {
      size_t slash = rel.find('/', start);
      std::string_view elem = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
      if (elem.empty() || elem == "." || elem == "..") {
        return qm::Error::New("open " + qm::Quote(e.name) + ": invalid name");
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    std::string path = "/" + std::string(rel);
    Node& file = fs->nodes_[path];
    // A new node has both flags false. A set flag means the path was stored before, or is already
    // the parent of an earlier entry.
    if (file.isDir || file.isFile) return qm::Error::New("open " + qm::Quote(e.name) + ": duplicate");
    file.isFile = true;
    // Only the view is stored, so the entry's bytes must outlive the tree and the files opened
    // from it.
    file.bytes = e.bytes;
    file.etag = e.etag;
    // Make each missing parent directory and list the child in it.
    std::string child = path;
    bool childIsDir = false;
    // For "/css/a/x.css" this lists x.css in "/css/a", a in "/css" and css in "/". A later
    // "/css/a/y.css" stops after the first step, since "/css/a" exists.
    while (child != "/") {
      size_t slash = child.rfind('/');
      std::string parent = slash == 0 ? "/" : child.substr(0, slash);
      Node& p = fs->nodes_[parent];
      // Reached when an entry such as "a" was stored as a file before "a/b" arrived.
      if (p.isFile) return qm::Error::New("open " + qm::Quote(e.name) + ": not a directory");
      const bool existed = p.isDir;
      p.isDir = true;
      std::string base = child.substr(slash + 1);
      bool listed = false;
      for (const DirEntry& d : p.children) listed = listed || d.name == base;
      if (!listed) p.children.push_back(DirEntry{base, childIsDir});
      if (existed) break;  // its own parents are in place already
      child = parent;
      childIsDir = true;
    }
  }
  return fs;
}

std::variant<AssetFile, OpenError> MemFS::Open(std::string_view name) const {
  // Keys match exactly, so "/css/" does not find "/css"; callers pass cleaned names. modTime stays
  // unset.
  auto it = nodes_.find(name);
  if (it == nodes_.end()) return OpenError::kNotExist;
  AssetFile f;
  f.name = std::string(name);
  f.isDir = it->second.isDir;
  f.bytes = it->second.bytes;
  f.etag = it->second.etag;
  f.size = f.isDir ? 0 : it->second.bytes.size();
  return f;
}

std::variant<std::vector<DirEntry>, OpenError> MemFS::ReadDir(const AssetFile& dir) const {
  auto it = nodes_.find(dir.name);
  if (it == nodes_.end() || !it->second.isDir) return OpenError::kNotExist;
  // Children come in the order Sub met them, not sorted.
  return it->second.children;
}

std::string MemFS::Head(const AssetFile& file, size_t n) const {
  // substr clamps n to the length, so a short file gives all its bytes and a directory gives none.
  return std::string(file.bytes.substr(0, n));
}

}  // namespace relay
