#include "proto/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "proto/hex.hpp"
#include "proto/state_file.hpp"

namespace mq {

namespace fs = std::filesystem;

namespace {

// An unset or empty variable counts as absent.
std::optional<std::string> env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

Result<std::string> read_file(const fs::path& path, bool& missing) {
  missing = false;
  auto opened = open_state_file(path, O_RDONLY);
  if (!opened) return std::move(opened).error().context(fmt::format("reading {}", path.string()));
  if (!*opened) {
    missing = true;
    return std::string();
  }
  int fd = **opened;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::from_errno(fmt::format("reading {}", path.string()), e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::system();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Writes the new key under a temporary name and links it into place, so that
// no reader ever sees a half-written key file and a key created meanwhile by
// another process is never overwritten. Returns false when one appeared.
Result<bool> create_key_file(const fs::path& path, const Identity::Key& secret) {
  auto werr = [&](int e) { return Error::from_errno(fmt::format("writing {}", path.string()), e); };
  // A random name, so that concurrent creators never share a temporary file.
  uint8_t salt[8];
  if (RAND_bytes(salt, sizeof salt) != 1) return werr(EIO);
  fs::path tmp = path;
  tmp += ".tmp-" + hex_encode(salt);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return werr(errno);
  std::string text = hex_encode(secret) + "\n";
  Status w = write_all(fd, text);
  if (w.ok() && ::fchmod(fd, 0600) != 0) w = Error::system();
  if (w.ok() && ::fsync(fd) != 0) w = Error::system();
  ::close(fd);
  if (!w.ok()) {
    ::unlink(tmp.c_str());
    return std::move(w).error().context(fmt::format("writing {}", path.string()));
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (e == EEXIST) return false;
    return werr(e);
  }
  return true;
}

}  // namespace

Status check_private(const fs::path& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me)
    return err("bad owner for {}: it belongs to uid {}, not to this user (uid {})", path.string(), st.st_uid, me);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return err("bad permissions for {}: mode {:04o} lets group or others write to it", path.string(),
               st.st_mode & 07777);
  return ok();
}

Result<std::optional<int>> open_state_file(const fs::path& path, int flags, bool create) {
  // A new file is made here, never one that someone else made meanwhile.
  int fd = create ? ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  if (fd >= 0) return std::optional<int>(fd);
  if (create && errno != EEXIST) return Error::system();
  // Not blocking on a fifo someone left under the name.
  fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return std::optional<int>();
    if (e == ELOOP) return err("refusing {}: it is a symbolic link", path.string());
    return Error::system(e);
  }
  struct stat st {};
  Status checked = ::fstat(fd, &st) == 0 ? check_private(path, st) : Status(Error::system());
  // Blocking again for the reads and writes that follow.
  if (checked && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) checked = Error::system();
  if (!checked) {
    ::close(fd);
    return std::move(checked).error();
  }
  return std::optional<int>(fd);
}

Result<StateLocation> state_dir(const std::optional<fs::path>& home, const Branding& branding) {
  fs::path dir;
  if (home) {
    dir = *home;
  } else if (auto v = env(branding.home_env)) {
    dir = *v;
  } else if (auto h = env("HOME")) {
    dir = fs::path(*h) / branding.dot_dir;
  } else {
    return err("HOME is not set");
  }
  // Only a directory made here is made private; an existing one keeps its
  // mode, and is used only when nobody else could have put things in it.
  // That refuses a world-writable directory even with the sticky bit (a
  // /tmp): the bit stops others from removing our files, not from planting
  // theirs under the names we use before we do.
  auto creating = [&](std::error_code ec) { return Error(ec.message()).context(fmt::format("creating {}", dir.string())); };
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec) return creating(ec);
    if (::mkdir(dir.c_str(), 0700) == 0)
      (void)::chmod(dir.c_str(), 0700);  // whatever the umask took away, and no more
    else if (errno != EEXIST)
      return creating(std::error_code(errno, std::generic_category()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return creating(std::error_code(errno, std::generic_category()));
  if (!S_ISDIR(st.st_mode)) return creating(std::make_error_code(std::errc::not_a_directory));
  MQ_TRY(check_private(dir, st));

  StateLocation loc{dir, std::nullopt};
  if (branding.sandbox_socket_env)
    if (auto s = env(*branding.sandbox_socket_env)) loc.daemon_socket = fs::path(*s);
  return loc;
}

fs::path control_socket_path(const StateLocation& loc) {
  return loc.daemon_socket ? *loc.daemon_socket : loc.dir / "sock";
}

Identity Identity::from_secret(const Key& secret) {
  Identity id;
  id.secret_ = secret;
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
  size_t len = id.public_.size();
  // Deriving a public key from 32 seed bytes cannot fail short of memory
  // exhaustion, which we treat like any other allocation failure.
  if (pk == nullptr || EVP_PKEY_get_raw_public_key(pk, id.public_.data(), &len) != 1 || len != 32)
    std::abort();
  EVP_PKEY_free(pk);
  return id;
}

std::string Identity::endpoint_id() const { return hex_encode(public_); }

Result<Identity> load_identity(const fs::path& dir) {
  fs::path path = dir / kIdentityFile;
  for (;;) {
    bool missing = false;
    std::string text = MQ_TRY(read_file(path, missing));
    if (missing) {
      Identity::Key secret;
      if (RAND_bytes(secret.data(), secret.size()) != 1)
        return err("no random bytes for a new identity").context(fmt::format("writing {}", path.string()));
      bool created = MQ_TRY(create_key_file(path, secret));
      if (created) return Identity::from_secret(secret);
      continue;  // another process created it first: use theirs
    }
    auto bytes = hex_decode(trim_white_space(text));
    if (!bytes.ok()) return std::move(bytes).error().context(fmt::format("decoding {}", path.string()));
    if (bytes->size() != 32) return err("{} is not 32 bytes", path.string());
    Identity::Key secret;
    std::memcpy(secret.data(), bytes->data(), 32);
    return Identity::from_secret(secret);
  }
}

Result<Identity> rotate_identity(const fs::path& dir) {
  fs::path path = dir / kIdentityFile;
  if (::rename(path.c_str(), (dir / kIdentityOldFile).c_str()) != 0 && errno != ENOENT)
    return Error::from_errno(fmt::format("moving {}", path.string()));
  ::unlink((dir / "web-clients.json").c_str());
  ::unlink((dir / "ssh-issued.json").c_str());
  return load_identity(dir);
}

}  // namespace mq
