/*
 * Checks the descriptor helpers against the kernel's own view (F_GETFD, lseek, /proc/self/fd) and
 * the clean-up of an upgrade directory against what is left on disk. Errors are read in two
 * layers: message() gives the call and the descriptor, root() the system's reason. The clean-up
 * returns nothing the tests look at, so their fixture hooks a ring buffer into the upgrade logger
 * and reads the warnings there.
 */
#include "daemon/core/fdutil.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/base/log.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/process.hpp"

namespace mq::daemon {
namespace {

namespace fs = std::filesystem;

bool cloexec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(DescriptorHelpers, SetCloexecOnClosedDescriptorNamesIt) {
  ::close(57);
  auto st = set_cloexec(57, true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "fcntl(F_GETFD) on fd 57");
  EXPECT_EQ(st.error().root(), Error::system(EBADF).message());
}

TEST(DescriptorHelpers, SetCloexecTogglesOnlyTheFlag) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Fd a(p[0]), b(p[1]);
  // The pipe starts with the flag set, so these values cover setting a set flag, clearing it,
  // clearing a clear one and setting it again.
  for (bool on : {true, true, false, false, true}) {
    ASSERT_OK(set_cloexec(a.get(), on));
    EXPECT_EQ(cloexec(a.get()), on);
  }
}

TEST(DescriptorHelpers, DupFdClearsCloexecAndDupCloexecSetsIt) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Fd a(p[0]), b(p[1]);
  auto plain = dup_fd(a.get());
  ASSERT_OK(plain);
  // dup_fd yields a bare number, which needs an owner here; dup_cloexec's result below already has
  // one.
  Fd plain_fd(*plain);
  EXPECT_FALSE(cloexec(plain_fd.get()));
  auto marked = dup_cloexec(plain_fd.get());
  ASSERT_OK(marked);
  EXPECT_TRUE(cloexec(marked->get()));
  EXPECT_GE(marked->get(), 3);
  ::close(58);
  auto bad = dup_fd(58);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "dup of fd 58");
}

TEST(DescriptorHelpers, MemfdIsEmptyCloexecAndNamed) {
  auto fd = create_memfd("marrowquill-session-7");
  ASSERT_OK(fd);
  EXPECT_TRUE(cloexec(fd->get()));
  EXPECT_EQ(lseek(fd->get(), 0, SEEK_END), 0);
  char link[256] = {};
  auto path = fmt::format("/proc/self/fd/{}", fd->get());
  // readlink writes no terminating NUL: the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink(path.c_str(), link, sizeof link - 1), 0);
  EXPECT_NE(std::string(link).find("marrowquill-session-7"), std::string::npos);
  // The explicit length keeps the NUL inside the name; from the bare literal the view would end at
  // "a", a valid name.
  EXPECT_FALSE(create_memfd(std::string_view("a\0b", 3)).ok());
}

class UpgradeDir : public ::testing::Test {
 protected:
  void SetUp() override {
    up = root / "upgrade";
    fs::create_directories(up);
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    log::get("marrowquilld::upgrade")->sinks().push_back(sink);
  }
  void TearDown() override {
    // The logger is reached by name and not owned by the fixture: a sink left in it would stay on
    // after the test.
    auto& sinks = log::get("marrowquilld::upgrade")->sinks();
    std::erase(sinks, sink);
  }
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  mq::testing::TempDir tmp_{"mq-upgrade"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path root = tmp_.path();
  fs::path up;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

TEST_F(UpgradeDir, KeepsTheRunningExecutableAndRemovesOlderCopies) {
  for (auto n : {"old-1", "old-2", "current"}) touch(up / n);
  clean_upgrade_dir(root, fs::canonical(up / "current"));
  EXPECT_TRUE(fs::exists(up / "current"));
  EXPECT_FALSE(fs::exists(up / "old-1"));
  EXPECT_FALSE(fs::exists(up / "old-2"));
}

TEST_F(UpgradeDir, LinkToTheRunningExecutableStays) {
  touch(root / "real");
  fs::create_symlink(root / "real", up / "link");
  touch(up / "other");
  // The link's own path differs from the one passed; it is kept for what it resolves to.
  clean_upgrade_dir(root, fs::canonical(root / "real"));
  EXPECT_TRUE(fs::is_symlink(up / "link"));
  EXPECT_FALSE(fs::exists(up / "other"));
}

TEST_F(UpgradeDir, SubdirectoryIsWarnedAboutAndOthersStillGo) {
  fs::create_directory(up / "sub");
  touch(up / "a");
  touch(up / "b");
  // An empty path matches no entry, so no file is spared.
  clean_upgrade_dir(root, fs::path());
  EXPECT_TRUE(fs::is_directory(up / "sub"));
  EXPECT_FALSE(fs::exists(up / "a"));
  EXPECT_FALSE(fs::exists(up / "b"));
  auto lines = sink->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  // Linux refuses to unlink a directory with EISDIR.
  EXPECT_NE(lines[0].find(fmt::format("removing {}: {}", (up / "sub").string(), std::strerror(EISDIR))),
            std::string::npos)
      << lines[0];
}

TEST_F(UpgradeDir, MissingDirectoryIsSilent) {
  fs::remove_all(up);
  clean_upgrade_dir(root);
  EXPECT_TRUE(sink->last_formatted().empty());
}

}  // namespace
}  // namespace mq::daemon
