#include <atomic>
#include <chrono>
#include <cstdint>
#include <cwctype>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "platform/fs_os.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

namespace fs = std::filesystem;

namespace zol::platform {
namespace {

using win32::Handle;

std::expected<void, std::error_code> write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return std::unexpected(last_os_error());
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(written);
  }
  return {};
}

// Another handle's share mode or byte-range lock: gone in a moment, as a
// rule.
bool held(DWORD err) { return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION; }
// A rename cannot replace a file that is open anywhere (access denied, even
// when every opener shares delete), so it must find a moment when no reader
// has it open.
bool blocks_rename(DWORD err) { return held(err) || err == ERROR_ACCESS_DENIED; }

// Tries again while the failure is transient, for about `budget`.
template <class F>
auto retry_while(bool (*transient)(DWORD), std::chrono::milliseconds pause, F&& attempt,
                 std::chrono::milliseconds budget = std::chrono::milliseconds(500)) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    DWORD err = ERROR_SUCCESS;
    auto result = attempt(err);
    if (result || !transient(err) || std::chrono::steady_clock::now() >= deadline) return result;
    std::this_thread::sleep_for(pause);
  }
}

// Missing, as POSIX's ENOENT: the file, or a directory on the way to it.
std::error_code open_error(DWORD err) {
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return os_error(static_cast<int>(err));
}

// libstdc++ calls \\?\C:\x, \\.\x and \\server\share relative (they have no
// root name for it), and fs::absolute then glues the current drive in front.
bool fully_qualified(const std::wstring& p) {
  const auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) return true;
  return p.size() >= 3 && p[1] == L':' && sep(p[2]);
}

std::expected<std::string, std::error_code> read_once(const fs::path& p, std::size_t max_bytes, DWORD& err) {
  // Share everything, so that a reader never stands in a writer's way.
  Handle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    err = ::GetLastError();
    return std::unexpected(open_error(err));
  }
  // A pipe, console or other device could block the read, or never end.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK) return std::unexpected(std::make_error_code(std::errc::not_supported));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    err = ::GetLastError();
    return std::unexpected(os_error(static_cast<int>(err)));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
      err = ::GetLastError();
      return std::unexpected(os_error(static_cast<int>(err)));
    }
    // The file may grow while it is read.
    if (n > max_bytes - out.size()) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    out.append(buf, n);
    // A short read of a disk file is its end: one call fewer while we hold
    // it open, and an open file cannot be replaced.
    if (n < sizeof buf) break;
  }
  return out;
}

// A full path, for comparing one with another: case folded, no trailing
// separator.
std::wstring comparable(const std::wstring& p) {
  std::wstring full(32768, L'\0');
  const DWORD n = ::GetFullPathNameW(p.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(n > 0 && n < full.size() ? n : 0);
  if (full.empty()) full = p;
  while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  for (auto& c : full) c = c == L'/' ? L'\\' : static_cast<wchar_t>(::towlower(c));
  return full;
}

// Within the user's profile, where the inherited access list is the
// user's alone.
bool inside_profile(const fs::path& p) {
  const std::wstring path = comparable(p.native());
  for (const wchar_t* name : {L"USERPROFILE", L"LOCALAPPDATA"}) {
    wchar_t value[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, value, 32768);
    if (n == 0 || n >= 32768) continue;
    const std::wstring base = comparable(std::wstring(value, n));
    if (base.size() < 3) continue;
    if (path == base || (path.size() > base.size() && path.starts_with(base) && path[base.size()] == L'\\')) {
      return true;
    }
  }
  return false;
}

// A security descriptor that gives the current user, SYSTEM and
// Administrators full control of a folder and all below it, and takes
// nothing from the folder above (protected).
class PrivateHome {
 public:
  static std::expected<PrivateHome, std::error_code> make() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::unexpected(last_os_error());
    const Handle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
      return std::unexpected(last_os_error());
    }
    wchar_t* sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      return std::unexpected(last_os_error());
    }
    // P: protected; OICI: inherited by files and folders below; FA: full control.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
      return std::unexpected(last_os_error());
    }
    return PrivateHome(descriptor);
  }
  PrivateHome(PrivateHome&& other) noexcept : descriptor_(std::exchange(other.descriptor_, nullptr)) {
    attributes_.lpSecurityDescriptor = descriptor_;
  }
  PrivateHome& operator=(PrivateHome&&) = delete;
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;
  ~PrivateHome() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  SECURITY_ATTRIBUTES* attributes() noexcept { return &attributes_; }

 private:
  explicit PrivateHome(PSECURITY_DESCRIPTOR descriptor) noexcept : descriptor_(descriptor) {
    attributes_.lpSecurityDescriptor = descriptor_;
  }
  PSECURITY_DESCRIPTOR descriptor_;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(widen(text)); }

std::string path_to_utf8(const fs::path& p) { return narrow(p.native()).value_or(p.string()); }

bool exists(const fs::path& p) noexcept {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool is_directory(const fs::path& p) noexcept {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

namespace fs_os {

std::expected<bool, std::error_code> try_lock_file(const fs::path& p, std::intptr_t& handle) {
  if (handle == reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE)) {
    // Shares everything: the lock, not the share mode, is what excludes.
    const HANDLE h =
        ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      // Another program holds the file open sharing nothing: it may let go.
      if (held(err)) return false;
      return std::unexpected(open_error(err));
    }
    handle = reinterpret_cast<std::intptr_t>(h);
    if (::GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(std::make_error_code(std::errc::not_supported));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(last_os_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
  }
  OVERLAPPED at{};
  if (::LockFileEx(reinterpret_cast<HANDLE>(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &at)) {
    return true;
  }
  const DWORD err = ::GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  return std::unexpected(os_error(static_cast<int>(err)));
}

void unlock_file(std::intptr_t handle) noexcept {
  const HANDLE h = reinterpret_cast<HANDLE>(handle);
  // Unlocked at once, rather than whenever the system gets round to it
  // after the close.
  OVERLAPPED at{};
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
}

std::expected<void, std::error_code> create_directory(const fs::path& p, bool home) {
  std::optional<PrivateHome> security;
  if (home && !inside_profile(p)) {
    auto made = PrivateHome::make();
    if (!made) return std::unexpected(made.error());
    security.emplace(std::move(*made));
  }
  if (::CreateDirectoryW(p.c_str(), security ? security->attributes() : nullptr)) return {};
  const DWORD err = ::GetLastError();
  if (err == ERROR_ALREADY_EXISTS && platform::is_directory(p)) return {};
  return std::unexpected(open_error(err));
}

}  // namespace fs_os

std::expected<std::string, std::error_code> read_file(const fs::path& p, std::size_t max_bytes) {
  return retry_while(held, std::chrono::milliseconds(50), [&](DWORD& err) { return read_once(p, max_bytes, err); });
}

std::expected<void, std::error_code> write_file(const fs::path& p, std::string_view bytes) {
  Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(last_os_error());
  return write_all(h.get(), bytes);
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes) {
  fs::path target = final_link_target(path);
  if (!fully_qualified(target.native())) {
    std::error_code ec;
    if (fs::path full = fs::absolute(target, ec); !ec) target = std::move(full);
  }
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  const bool had_file = attrs != INVALID_FILE_ATTRIBUTES;
  if (!had_file) {
    if (const DWORD err = ::GetLastError(); err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return std::unexpected(os_error(static_cast<int>(err)));
    }
  } else if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  } else if (attrs & FILE_ATTRIBUTE_DEVICE) {
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  } else if (attrs & FILE_ATTRIBUTE_READONLY) {
    // Refused as ReplaceFileW and MoveFileExW refuse it, at once rather
    // than after half a second of retries.
    return std::unexpected(os_error(ERROR_ACCESS_DENIED));
  }
  // What the rename would otherwise drop; the rest comes with the directory.
  const DWORD kept = had_file ? attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)
                              : 0;

  fs::path temp;
  Handle h;
  for (int attempt = 0;; ++attempt) {
    temp = fs_os::temp_beside(target);
    h = Handle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h) break;
    // Writing in place instead would leave a cut-off file when the disk is
    // full: without a temporary file there is no save.
    const DWORD err = ::GetLastError();
    if ((err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) || attempt == 15) {
      return std::unexpected(os_error(static_cast<int>(err)));
    }
  }

  auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
    h.reset();
    ::DeleteFileW(temp.c_str());
    return std::unexpected(e);
  };
  if (auto r = write_all(h.get(), bytes); !r) return fail(r.error());
  if (!::FlushFileBuffers(h.get())) return fail(last_os_error());
  h.reset();

  // One rename: a reader finds the old file or the new one. (ReplaceFileW
  // moves the old one aside first, and a reader can find none.)
  // Readers of our own open the file for a moment only: look often. A few
  // readers in turns on a loaded machine can cover half a second, so the
  // rename gets two, well within the library's budget of five.
  auto moved = retry_while(
      blocks_rename, std::chrono::milliseconds(1),
      [&](DWORD& err) -> std::expected<void, std::error_code> {
        if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
          return {};
        }
        err = ::GetLastError();
        return std::unexpected(os_error(static_cast<int>(err)));
      },
      std::chrono::milliseconds(2000));
  if (!moved) ::DeleteFileW(temp.c_str());
  return moved;
}

std::expected<void, std::error_code> create_private_file(const fs::path&) { return {}; }

std::optional<int> write_open_error(const fs::path& file) noexcept {
  // The access and sharing that SQLite asks for; sharing deletion as well
  // keeps this probe out of everyone's way.
  Handle h(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h) return 0;
  return static_cast<int>(::GetLastError());
}

std::expected<void, std::error_code> remove_file(const fs::path& p) {
  // DeleteFileW removes a symbolic link itself, not its target.
  return retry_while(held, std::chrono::milliseconds(5), [&](DWORD& err) -> std::expected<void, std::error_code> {
    if (::DeleteFileW(p.c_str())) return {};
    err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return std::unexpected(os_error(static_cast<int>(err)));
  });
}

std::expected<fs::path, std::error_code> make_temp_dir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return std::unexpected(last_os_error());
  const fs::path base(std::wstring(buf, n));
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto tick = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
    fs::path dir = base / (L"zol-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++) +
                           L"-" + std::to_wstring(tick % 1000000007ull));
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(last_os_error());
  }
  return std::unexpected(os_error(ERROR_ALREADY_EXISTS));
}

std::optional<std::string> stored_name(const fs::path& p) {
  // FindFirstFileW reads the last component as a pattern. No name on Windows
  // holds a wildcard, so for such a path only ask whether it exists at all.
  if (p.filename().native().find_first_of(L"*?<>\"") != std::wstring::npos) {
    if (::GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
    return path_to_utf8(p.filename());
  }
  WIN32_FIND_DATAW found{};
  const win32::FindHandle search(::FindFirstFileW(p.c_str(), &found));
  if (!search) return std::nullopt;
  // An unpaired surrogate becomes U+FFFD, which no UTF-8 id can match byte
  // for byte.
  return narrow_lossy(found.cFileName);
}

std::expected<void, std::error_code> write_file_no_follow(const fs::path& p, std::string_view bytes) {
  // ERROR_STOPPED_ON_SYMLINK, which MinGW's headers lack.
  constexpr int kStoppedOnLink = 681;
  // OPEN_ALWAYS, not CREATE_ALWAYS: nothing is emptied before the checks
  // below. With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself.
  Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return std::unexpected(last_os_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return std::unexpected(last_os_error());
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(os_error(kStoppedOnLink));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h.get()) != FILE_TYPE_DISK) {
    return std::unexpected(os_error(ERROR_INVALID_PARAMETER));
  }
  // A hard link is a link too: emptying it would empty the other name's file.
  if (info.nNumberOfLinks > 1) return std::unexpected(os_error(ERROR_TOO_MANY_LINKS));
  if (!::SetFilePointerEx(h.get(), LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !::SetEndOfFile(h.get())) {
    return std::unexpected(last_os_error());
  }
  return write_all(h.get(), bytes);
}

}  // namespace zol::platform
