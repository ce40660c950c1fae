#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/fs_os.hpp"

namespace fs = std::filesystem;

namespace zol::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const noexcept { return fd_; }
  void reset(int fd) noexcept {
    close();
    fd_ = fd;
  }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Don't retry close on EINTR: the descriptor is gone either way on Linux.
  int close() noexcept {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code not_regular(mode_t mode) {
  return std::make_error_code(S_ISDIR(mode) ? std::errc::is_a_directory : std::errc::not_supported);
}

std::error_code too_large() { return std::make_error_code(std::errc::file_too_large); }

// What the library makes is its owner's alone; the umask can only take away.
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDirectory = 0700;

}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string path_to_utf8(const fs::path& p) { return p.native(); }

bool exists(const fs::path& p) noexcept {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_directory(const fs::path& p) noexcept {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace fs_os {

std::expected<bool, std::error_code> try_lock_file(const fs::path& p, std::intptr_t& handle) {
  if (handle < 0) {
    // O_NONBLOCK: whatever lies at the path, the open never waits.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFile);
    if (fd < 0) return std::unexpected(last_os_error());
    handle = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_os_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
  }
  for (;;) {
    if (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return std::unexpected(last_os_error());
  }
}

void unlock_file(std::intptr_t handle) noexcept {
  // Closing the last descriptor of the open file lets go of its flock.
  ::close(static_cast<int>(handle));
}

std::expected<void, std::error_code> create_directory(const fs::path& p, bool) {
  // The owner's alone whatever the umask: nothing but the owner may have a
  // say in what an owl reads.
  if (::mkdir(p.c_str(), kPrivateDirectory) == 0) return {};
  const std::error_code error = last_os_error();
  if (error.value() == EEXIST && platform::is_directory(p)) return {};
  return std::unexpected(error);
}

}  // namespace fs_os

std::expected<std::string, std::error_code> read_file(const fs::path& p, std::size_t max_bytes) {
  // Opening a FIFO waits for a writer, and opening a device can do what the
  // device likes: look first, and open only a regular file.
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    // Below a plain file nothing exists either, as Windows tells it.
    if (errno == ENOTDIR) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    return std::unexpected(last_os_error());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(last_os_error());
  // Something else may have taken the name since the look.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(too_large());
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::unexpected(too_large());
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> write_file(const fs::path& p, std::string_view bytes) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile));
  if (!fd) return std::unexpected(last_os_error());
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (fd.close() != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path target = final_link_target(path);
  struct stat old {};
  const bool had_file = ::stat(target.c_str(), &old) == 0;
  if (!had_file && errno != ENOENT) return std::unexpected(last_os_error());
  // A rename would put a plain file in the place of a device or FIFO.
  if (had_file && !S_ISREG(old.st_mode)) return std::unexpected(not_regular(old.st_mode));

  fs::path temp;
  Fd fd(-1);
  for (int attempt = 0;; ++attempt) {
    temp = fs_os::temp_beside(target);
    fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile));
    if (fd) break;
    // Writing in place instead would leave a cut-off file when the disk is
    // full: without a temporary file there is no save.
    if (errno != EEXIST || attempt == 15) return std::unexpected(last_os_error());
  }

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  if (had_file) {
    // The new file takes the old one's permissions; the owner only where we may.
    (void)::fchmod(fd.get(), old.st_mode & 07777);
    (void)!::fchown(fd.get(), old.st_uid, old.st_gid);
  }
  if (auto r = write_all(fd.get(), bytes); !r) return fail(r.error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  if (fd.close() != 0) return fail(last_os_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const std::error_code ec = last_os_error();
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::optional<int> write_open_error(const fs::path&) noexcept { return std::nullopt; }

std::expected<void, std::error_code> create_private_file(const fs::path& p) {
  // O_EXCL: what is there already, a link included, keeps its mode.
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFile));
  if (!fd && errno != EEXIST) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_os_error());
  return {};
}

std::expected<fs::path, std::error_code> make_temp_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "zol-XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(last_os_error());
  return fs::path(tmpl);
}

std::optional<std::string> stored_name(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return p.filename().native();
}

std::expected<void, std::error_code> write_file_no_follow(const fs::path& p, std::string_view bytes) {
  // No O_TRUNC: nothing is emptied before the checks below. O_NONBLOCK: a
  // FIFO without a reader fails at once instead of waiting for one.
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPrivateFile));
  if (!fd) return std::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // A hard link is a link too: emptying it would empty the other name's file.
  if (st.st_nlink > 1) return std::unexpected(std::make_error_code(std::errc::too_many_links));
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(last_os_error());
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (fd.close() != 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace zol::platform
