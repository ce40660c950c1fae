#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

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

std::expected<void, std::error_code> create_directories(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // create_directories reports an existing directory as "nothing created",
  // and a concurrent creator may win the race: both are success.
  if (ec && !platform::is_directory(p)) return std::unexpected(ec);
  return {};
}

std::expected<std::string, std::error_code> read_file(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_os_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> write_file(const fs::path& p, std::string_view bytes) {
  Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(last_os_error());
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (fd.close() != 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes) {
  const fs::path target = final_link_target(path);
  struct stat old {};
  const bool had_file = ::stat(target.c_str(), &old) == 0;
  if (had_file && S_ISDIR(old.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));

  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += ".tmp-" + std::to_string(current_process_id()) + "-" + std::to_string(counter++);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return write_file(target, bytes);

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

void remove_all(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove_all(p, ec);
}

std::expected<fs::path, std::error_code> make_temp_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "zol-XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(last_os_error());
  return fs::path(tmpl);
}

}  // namespace zol::platform
