// The owner of a file descriptor: one close, at the right time, errno kept.
#include "common/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace qm {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenItsLastOwnerGoes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd d(kept);
    EXPECT_EQ(d.release(), kept);
  }
  EXPECT_TRUE(isOpen(kept));
  ::close(kept);
}

// A close that fails (here: the descriptor was closed behind the owner's
// back) does not overwrite the errno of the failure being reported; close()
// says that it failed.
TEST(UniqueFd, ClosingKeepsTheErrorBeingReported) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd fd(raw);
  ::close(raw);
  errno = EACCES;
  fd.reset();
  EXPECT_EQ(errno, EACCES);

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd shut(raw);
  ::close(raw);
  EXPECT_FALSE(shut.close());
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(shut);
  EXPECT_TRUE(shut.close());  // nothing left to close is no failure
}

}  // namespace
}  // namespace qm
