/*
 * Exercises the state directory and the identity key kept in it, against real files in a temporary
 * directory. state_dir() picks and creates the directory, load_identity() reads or creates
 * identity.key there, and rotate_identity() replaces it. The tests share one fixture under two
 * alias names, and gtest builds a new fixture object for each test, so files don't carry over.
 * Environment variables and the umask belong to the whole process, so tests that change them put a
 * value back. Some ownership checks run only as root, since they need chown.
 */
#include "proto/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "proto/hex.hpp"
#include "proto/state_file.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/process.hpp"

namespace mq {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  static void write(const fs::path& p, std::string_view s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  // The mask drops the file type but keeps the sticky and set-id bits, so a result can be compared
  // with 01777 as well as 0700.
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Must stay above root, whose initialiser calls tmp_.path().
  mq::testing::TempDir tmp_{"mq-identity"};
  const fs::path root = tmp_.path();
};

// Sets or unsets environment variables for the length of one test.
class EnvGuard {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before the change, because setenv may invalidate the
    // pointer getenv returned. A variable that was unset is stored as nullopt, which differs from
    // one that was empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    // Undone newest first, so a name set twice ends at its first saved value. For a variable that
    // was unset, then "/run/other.sock", then "", the loop sets "/run/other.sock" again and
    // finally unsets it.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using StateDir = TempDir;

// The explicit option beats MARROWQUILL_HOME, which beats HOME. The directory name .marrowquill is
// added only under HOME; the other two sources are used as given.
TEST_F(StateDir, ResolutionOrder) {
  const Branding& b = marrowquill_branding();
  struct Case {
    const char* name;
    std::optional<fs::path> home_opt;
    const char* mq_home;
    const char* home;
    std::optional<fs::path> expect;  // nullopt: "HOME is not set"
  } cases[] = {
      {"--home wins", root / "opt", "/nonexistent/a", "/nonexistent/b", root / "opt"},
      {"variable without HOME", std::nullopt, "", nullptr, std::nullopt},
      {"neither", std::nullopt, nullptr, nullptr, std::nullopt},
      {"HOME", std::nullopt, nullptr, "", root / ".marrowquill"},
  };
  // The table stores plain char pointers, so these strings are named locals that outlive the loop.
  // Rows 1 and 3 get their real values here, replacing what the table first holds.
  std::string mq_value = (root / "env").string();
  cases[1].mq_home = mq_value.c_str();
  cases[1].expect = root / "env";
  std::string home_value = root.string();
  cases[3].home = home_value.c_str();
  for (auto& c : cases) {
    // Scoped to one round, so the variables are restored before the next case, also when continue
    // ends the round early.
    EnvGuard env;
    env.set("MARROWQUILL_HOME", c.mq_home);
    env.set("HOME", c.home);
    auto loc = state_dir(c.home_opt, b);
    if (!c.expect) {
      ASSERT_FALSE(loc.ok()) << c.name;
      EXPECT_EQ(loc.error().chain(), std::vector<std::string>{"HOME is not set"});
      continue;
    }
    ASSERT_OK(loc) << c.name;
    EXPECT_EQ(loc->dir, *c.expect) << c.name;
    EXPECT_TRUE(fs::is_directory(*c.expect)) << c.name;
    EXPECT_EQ(mode(*c.expect), 0700u) << c.name;
    EXPECT_EQ(control_socket_path(*loc), *c.expect / "sock");
  }
}

TEST_F(StateDir, CreatesItPrivatelyAndLeavesAnExistingModeAlone) {
  auto deep = root / "a" / "b" / "c";
  ::umask(0);
  // With the umask at zero nothing is masked off, so the 0700 expected below has to come from
  // state_dir itself. Three levels are created here, and the mode of the innermost is checked.
  auto made = state_dir(deep, marrowquill_branding());
  ::umask(022);
  ASSERT_OK(made);
  EXPECT_EQ(mode(deep), 0700u);
  auto existing = root / "open";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  // Mode 0755 lets others read but not write, so it is accepted and not tightened to 0700.
  ASSERT_OK(state_dir(existing, marrowquill_branding()));
  EXPECT_EQ(mode(existing), 0755u);
}

// What another user could have prepared or could still change is refused,
// named in the error, and left as it is.
TEST_F(StateDir, RefusesADirectoryOthersCanWriteOrOwn) {
  // This is the mode of a shared temporary directory. The sticky bit does not excuse it: write
  // access for group or others is enough for a refusal.
  auto shared = root / "shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  auto loc = state_dir(shared, marrowquill_branding());
  ASSERT_FALSE(loc.ok());
  EXPECT_EQ(loc.error().to_string(),
            "bad permissions for " + shared.string() + ": mode 1777 lets group or others write to it");
  EXPECT_EQ(mode(shared), 01777u);

  // Giving a directory to another uid needs root, so for other users the test ends here.
  if (::geteuid() != 0) return;
  auto foreign = root / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  loc = state_dir(foreign, marrowquill_branding());
  ASSERT_FALSE(loc.ok());
  EXPECT_EQ(loc.error().to_string(),
            "bad owner for " + foreign.string() + ": it belongs to uid 65534, not to this user (uid 0)");
}

TEST_F(StateDir, CreationFailureNamesThePath) {
  // A regular file as the parent makes creation fail for root too, unlike a permission bit. The
  // message names the full path asked for, and the system's reason is the single cause beneath it.
  write(root / "file", "x");
  auto loc = state_dir(root / "file" / "sub", marrowquill_branding());
  ASSERT_FALSE(loc.ok());
  EXPECT_EQ(loc.error().message(), "creating " + (root / "file" / "sub").string());
  EXPECT_EQ(loc.error().causes().size(), 1u);
}

TEST_F(StateDir, SandboxSocketVariable) {
  // A modified copy of the branding names its own variable, so the test does not depend on one the
  // surrounding environment may set.
  Branding b = marrowquill_branding();
  b.sandbox_socket_env = "MQ_TEST_SANDBOX_SOCK";
  EnvGuard env;
  env.set("MQ_TEST_SANDBOX_SOCK", "/run/other.sock");
  auto loc = state_dir(root, b);
  ASSERT_OK(loc);
  EXPECT_EQ(control_socket_path(*loc), fs::path("/run/other.sock"));
  // An empty value counts as unset, and the socket path falls back to the one inside the state
  // directory.
  env.set("MQ_TEST_SANDBOX_SOCK", "");
  EXPECT_EQ(control_socket_path(*state_dir(root, b)), root / "sock");
}

using IdentityFile = TempDir;

TEST_F(IdentityFile, CreatedOnFirstUseThenStable) {
  auto first = load_identity(root);
  ASSERT_OK(first);
  auto path = root / "identity.key";
  std::string text = mq::testing::read_file(path);
  // 64 hex digits for the 32-byte secret, plus a newline.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  // The first character outside the lower-case digits is at index 64, the newline, so everything
  // before it is a digit.
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(text.substr(0, 64), hex_encode(first->secret()));

  auto second = load_identity(root);
  ASSERT_OK(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(first->endpoint_id(), second->endpoint_id());
  EXPECT_EQ(fs::directory_iterator(root)->path().filename(), "identity.key");  // no temp file left
}

TEST_F(IdentityFile, ConcurrentFirstLoadsAgree) {
  // Every slot starts as an error, so one that no thread filled fails ASSERT_OK. Each thread
  // writes only its own slot, and the results are read after all the joins, so no lock is needed.
  std::vector<Result<Identity>> got(8, err("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = load_identity(root); });
  for (auto& t : threads) t.join();
  for (auto& g : got) {
    ASSERT_OK(g);
    EXPECT_EQ(*g, *got[0]);
  }
  // The single entry is the key file: racing creators leave no temporary files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
  // The key on disk is also the one the threads returned, so no caller holds an identity that a
  // later load would contradict.
  EXPECT_EQ(*load_identity(root), *got[0]);
}

TEST_F(IdentityFile, PublicKeyIsTheEd25519KeyOfTheSeed) {
  // RFC 8032 section 7.1, test 1.
  auto seed = *hex_decode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  Identity::Key k;
  std::copy(seed.begin(), seed.end(), k.begin());
  EXPECT_EQ(Identity::from_secret(k).endpoint_id(),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

// Surrounding white space, Unicode included, is trimmed before decoding, and two different errors
// follow. Text that is not lower-case hex or has an odd digit count, such as 63, fails in
// decoding. Text that decodes to the wrong size fails the length check: 62 digits give 31 bytes,
// 66 give 33, and an empty file gives none.
TEST_F(IdentityFile, ContentsTable) {
  const std::string digits = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  const std::string path = (root / "identity.key").string();
  struct Case {
    std::string contents;
    std::string error;  // empty: loads
  } cases[] = {
      {digits + "\r\n", ""},
      {"   " + digits, ""},
      {"\xe2\x80\x83" + digits + "\n\n", ""},
      {"9D61" + digits.substr(4), "decoding " + path},
      {digits.substr(0, 63), "decoding " + path},
      {digits.substr(0, 62), path + " is not 32 bytes"},
      {"", path + " is not 32 bytes"},
      {digits + "00", path + " is not 32 bytes"},
      {"\xff\xfe" + digits, "decoding " + path},
  };
  for (auto& c : cases) {
    // Opening the stream truncates the file, so a shorter case keeps nothing of the one before.
    write(root / "identity.key", c.contents);
    auto id = load_identity(root);
    if (c.error.empty()) {
      ASSERT_OK(id);
      EXPECT_EQ(hex_encode(id->secret()), digits);
    } else {
      ASSERT_FALSE(id.ok()) << c.contents;
      EXPECT_EQ(id.error().message(), c.error);
      // An unusable key is never replaced.
      EXPECT_EQ(mq::testing::read_file(root / "identity.key"), c.contents);
    }
  }
}

TEST_F(IdentityFile, UnreadableFileIsAnErrorNotANewKey) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  // The contents would load as a key, so only the missing read permission can cause the error.
  write(root / "identity.key", std::string(64, 'a') + "\n");
  ::chmod((root / "identity.key").c_str(), 0);
  auto id = load_identity(root);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().root(), "Permission denied (os error 13)");
}

// The same rule where permissions cannot stop the reader (tests often run
// as root): a key path that exists but cannot be read as a file is an error,
// and nothing is created in its place.
TEST_F(IdentityFile, KeyPathThatCannotBeReadIsAnErrorNotANewKey) {
  // A directory can be opened for reading, but reading from it fails with EISDIR, even for root.
  fs::create_directory(root / "identity.key");
  auto id = load_identity(root);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().root(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(root / "identity.key"));
  EXPECT_TRUE(fs::is_empty(root / "identity.key"));
}

TEST_F(IdentityFile, AKeyOthersPlacedOrCanChangeIsRefused) {
  const std::string key = std::string(64, 'a') + "\n";
  auto path = root / "identity.key";
  struct Case {
    std::string name;
    // Puts the bad file in place when its turn comes, since the cases share one path and cannot
    // exist together.
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"a symbolic link",
       [&] {
         // The target is our own file with a usable key, so the refusal is about the link and not
         // about what it leads to.
         write(root / "theirs", key);
         fs::create_symlink(root / "theirs", path);
       },
       "reading " + path.string() + ": refusing " + path.string() + ": it is a symbolic link"},
      {"writable by others",
       [&] {
         write(path, key);
         ::chmod(path.c_str(), 0606);
       },
       "reading " + path.string() + ": bad permissions for " + path.string() +
           ": mode 0606 lets group or others write to it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the link itself, not its target, and does nothing in the first round, when the path
    // does not exist yet.
    fs::remove(path);
    c.plant();
    auto id = load_identity(root);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().to_string(), c.error);
  }
  if (::geteuid() != 0) return;
  fs::remove(path);
  // Written anew so the 0606 mode of the last case is gone and the owner is the only thing wrong.
  write(path, key);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto id = load_identity(root);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().root(), "bad owner for " + path.string() + ": it belongs to uid 65534, not to this user (uid 0)");
}

// The daemon's log is where the banner's ticket goes: it is made by us, or
// used only when it is ours, and never followed through a link.
TEST_F(IdentityFile, StateFilesAreMadeFreshOrCheckedAndNeverFollowed) {
  auto log = root / "daemon.log";
  auto made = open_state_file(log, O_WRONLY | O_APPEND, true);
  // The result has two layers: the outer one says whether opening failed, and the optional inside
  // holds the descriptor, which the caller must close.
  ASSERT_TRUE(made.ok() && *made) << (made.ok() ? "" : made.error().to_string());
  EXPECT_EQ(mode(log), 0600u);
  ::close(**made);
  // A second open with the same arguments accepts the file the first one made, so creation is not
  // exclusive.
  auto again = open_state_file(log, O_WRONLY | O_APPEND, true);
  ASSERT_TRUE(again.ok() && *again);
  ::close(**again);

  fs::remove(log);
  write(root / "loot", "");
  fs::create_symlink(root / "loot", log);
  auto linked = open_state_file(log, O_WRONLY | O_APPEND, true);
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().to_string(), "refusing " + log.string() + ": it is a symbolic link");
  EXPECT_EQ(mq::testing::read_file(root / "loot"), "");

  // Without the create argument a missing file is no error: the call succeeds with an empty
  // optional, so a caller can tell "not there" from "refused".
  auto missing = open_state_file(root / "absent", O_RDONLY);
  ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(IdentityFile, RotationKeepsThePreviousKey) {
  auto old = *load_identity(root);
  // Read before rotating, so the backup can be compared byte for byte with the old key file.
  std::string old_text = mq::testing::read_file(root / "identity.key");
  // Both files are expected to disappear with the old key; only their existence is checked, so
  // "{}" is enough content.
  write(root / "web-clients.json", "{}");
  write(root / "ssh-issued.json", "{}");
  auto fresh = rotate_identity(root);
  ASSERT_OK(fresh);
  EXPECT_NE(fresh->endpoint_id(), old.endpoint_id());
  EXPECT_EQ(mq::testing::read_file(root / "identity.key.old"), old_text);
  EXPECT_FALSE(fs::exists(root / "web-clients.json"));
  EXPECT_FALSE(fs::exists(root / "ssh-issued.json"));
  // Loading again proves the returned identity is the one that was stored.
  EXPECT_EQ(*load_identity(root), *fresh);
}

// With no key to keep, rotation writes no backup but still removes the client file and creates a
// key, so it also works on a directory never used before.
TEST_F(IdentityFile, RotationWithoutAKey) {
  write(root / "web-clients.json", "{}");
  auto fresh = rotate_identity(root);
  ASSERT_OK(fresh);
  EXPECT_FALSE(fs::exists(root / "identity.key.old"));
  EXPECT_FALSE(fs::exists(root / "web-clients.json"));
  EXPECT_TRUE(fs::exists(root / "identity.key"));
}

}  // namespace
}  // namespace mq
