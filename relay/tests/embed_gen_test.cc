// The asset-tree generator run on a small tree: what it stores, what it
// leaves out, and that it rewrites its output only when the tree changes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int runGen(const fs::path& dir, const fs::path& out) {
  std::string cmd = std::string("'") + QM_EMBED_GEN + "' '" + dir.string() + "' '" + out.string() + "'";
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class RelayEmbedGen : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-embed-gen-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    tree_ = base_ / "static";
    out_ = base_ / "out/embedded_assets.cc";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_, tree_, out_;
};

TEST_F(RelayEmbedGen, StoresVisibleFilesUnderEmbedded) {
  write(tree_ / "index.html", "<!doctype html>");
  write(tree_ / "docs/PROTOCOL.md", "# P");
  write(tree_ / "we\"ird?.txt", "w");
  write(tree_ / ".hidden", "h");
  write(tree_ / "_draft/x.txt", "d");
  write(tree_ / "fonts/.DS_Store", "h");
  ASSERT_EQ(runGen(tree_, out_), 0);
  const std::string src = read(out_);
  // Sorted by name, each under embedded/, with its size and its entity tag:
  // the first 128 bits of the contents' SHA-256, in quotes.
  size_t docs = src.find(
      "{\"embedded/docs/PROTOCOL.md\", {qm_embedded_0, 3u}, \"\\0426f557823a7ff60d1308ba77a7e6cbd33\\042\"}");
  size_t index = src.find(
      "{\"embedded/index.html\", {qm_embedded_1, 15u}, \"\\042fe26c59e91ac8de694b2531dc3bdc1b7\\042\"}");
  size_t weird = src.find(
      "{\"embedded/we\\042ird\\077.txt\", {qm_embedded_2, 1u}, \"\\04250e721e49c013f00c62cf59f2163542a\\042\"}");
  EXPECT_NE(docs, std::string::npos) << src;
  EXPECT_NE(index, std::string::npos);
  EXPECT_NE(weird, std::string::npos);
  EXPECT_LT(docs, index);
  for (std::string_view left : {"hidden", "_draft", "DS_Store", "qm_embedded_3"}) {
    EXPECT_EQ(src.find(left), std::string::npos) << left;
  }
  EXPECT_NE(src.find("const bool kHaveEmbeddedTree = true;"), std::string::npos);
}

TEST_F(RelayEmbedGen, RewritesOnlyWhenTheTreeChanges) {
  write(tree_ / "app.js", "one");
  ASSERT_EQ(runGen(tree_, out_), 0);
  const std::string first = read(out_);
  // Backdate the output so that a rewrite would show in its time.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(out_, old);
  ASSERT_EQ(runGen(tree_, out_), 0);
  EXPECT_EQ(fs::last_write_time(out_), old);

  // Same size, different bytes: the text still changes, so the object (and
  // any compiler cache keyed on the text) is rebuilt.
  write(tree_ / "app.js", "two");
  ASSERT_EQ(runGen(tree_, out_), 0);
  EXPECT_NE(read(out_), first);
  EXPECT_NE(fs::last_write_time(out_), old);
}

// A relay built before the assets were assembled must not claim a tree it
// does not have (it would serve 404 for everything): it falls back to the directory.
TEST_F(RelayEmbedGen, MissingOrEmptyTreeClaimsNoTree) {
  fs::create_directories(base_ / "empty" / "sub");
  write(base_ / "empty" / ".hidden", "x");
  for (const fs::path& tree : {base_ / "nonexistent", base_ / "empty"}) {
    ASSERT_EQ(runGen(tree, out_), 0) << tree;
    const std::string src = read(out_);
    EXPECT_EQ(src.find("incbin"), std::string::npos) << tree;
    EXPECT_NE(src.find("kHaveEmbeddedTree = false"), std::string::npos) << tree;
  }
}

}  // namespace
