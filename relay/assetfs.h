// The trees the file server reads from: a directory on disk, or the asset tree
// built into the executable.
#pragma once

#include "common/error.h"
#include "relay/exchange.h"

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relay {

enum class OpenError {
  kNotExist,    // no such file, or a path that would leave the tree
  kPermission,  // the file exists but may not be read
  kOther,
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// One opened entry of a tree.
struct AssetFile {
  std::string name;  // cleaned, rooted path inside the tree
  bool isDir = false;
  uint64_t size = 0;
  std::optional<std::time_t> modTime;  // none for the built-in tree
  std::string_view etag;               // a strong entity tag ("..."), for the built-in tree
  std::string_view bytes;              // contents, for the built-in tree
  FileDescriptor fd;                   // contents, for files on disk
};

class AssetFS {
 public:
  virtual ~AssetFS() = default;
  // name is a cleaned path starting with "/".
  virtual std::variant<AssetFile, OpenError> Open(std::string_view name) const = 0;
  // The entries of a directory opened with Open, in any order.
  virtual std::variant<std::vector<DirEntry>, OpenError> ReadDir(const AssetFile& dir) const = 0;
  // Up to n leading bytes of an opened file.
  virtual std::string Head(const AssetFile& file, size_t n) const = 0;
};

// A directory on disk, looked up afresh on every request. Nothing outside it
// is ever opened: a symbolic link that resolves outside the directory is
// treated as missing, one that stays inside is followed.
class DirFS final : public AssetFS {
 public:
  explicit DirFS(std::string root) : root_(std::move(root)) {}
  std::variant<AssetFile, OpenError> Open(std::string_view name) const override;
  std::variant<std::vector<DirEntry>, OpenError> ReadDir(const AssetFile& dir) const override;
  std::string Head(const AssetFile& file, size_t n) const override;

 private:
  std::string root_;
};

// One file of the built-in tree as the build stored it ("embedded/app.html").
struct EmbeddedEntry {
  std::string_view name;
  std::string_view bytes;
  // A strong entity tag computed from bytes at build time, quotes included
  // ("\"3f2a...\""); empty for none.
  std::string_view etag = {};
};

// A read-only tree held in memory; file contents are not copied.
class MemFS final : public AssetFS {
 public:
  // The tree of the entries under dir ("embedded"), re-rooted there: the
  // entry "embedded/app.html" becomes "/app.html". Entries outside dir are
  // left out. Fails on an entry name that is not a clean relative path.
  static qm::Result<std::shared_ptr<MemFS>> Sub(std::span<const EmbeddedEntry> entries,
                                                std::string_view dir);

  std::variant<AssetFile, OpenError> Open(std::string_view name) const override;
  std::variant<std::vector<DirEntry>, OpenError> ReadDir(const AssetFile& dir) const override;
  std::string Head(const AssetFile& file, size_t n) const override;

 private:
  struct Node {
    bool isDir = false;
    bool isFile = false;
    std::string_view bytes;
    std::string_view etag;
    std::vector<DirEntry> children;
  };
  std::map<std::string, Node, std::less<>> nodes_;
};

}  // namespace relay
