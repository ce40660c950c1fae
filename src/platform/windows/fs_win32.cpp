#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "platform/fs.hpp"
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

bool transient(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED ||
         err == ERROR_UNABLE_TO_REMOVE_REPLACED || err == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

}  // namespace

fs::path path_from_utf8(std::string_view text) { return fs::path(win32::to_wide(text)); }

std::string path_to_utf8(const fs::path& p) { return win32::to_utf8(p.native()).value_or(p.string()); }

bool exists(const fs::path& p) noexcept {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool is_directory(const fs::path& p) noexcept {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::expected<void, std::error_code> create_directories(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec && !platform::is_directory(p)) return std::unexpected(ec);
  return {};
}

std::expected<std::string, std::error_code> read_file(const fs::path& p) {
  // Share everything, so that a reader never stands in a writer's way.
  Handle h(::CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(last_os_error());
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return std::unexpected(last_os_error());
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::expected<void, std::error_code> write_file(const fs::path& p, std::string_view bytes) {
  Handle h(::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return std::unexpected(last_os_error());
  return write_all(h.get(), bytes);
}

std::expected<void, std::error_code> replace_file(const fs::path& path, std::string_view bytes) {
  // ReplaceFileW fails on relative paths under Wine; absolute ones work everywhere.
  std::error_code ec;
  fs::path target = fs::absolute(final_link_target(path), ec);
  if (ec) target = final_link_target(path);
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  const bool had_file = attrs != INVALID_FILE_ATTRIBUTES;
  if (had_file && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::unexpected(os_error(ERROR_ACCESS_DENIED));
  }

  static std::atomic<unsigned> counter{0};
  fs::path temp = target;
  temp += L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
  Handle h(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return write_file(target, bytes);

  auto fail = [&](std::error_code e) -> std::expected<void, std::error_code> {
    h.reset();
    ::DeleteFileW(temp.c_str());
    return std::unexpected(e);
  };
  if (auto r = write_all(h.get(), bytes); !r) return fail(r.error());
  if (!::FlushFileBuffers(h.get())) return fail(last_os_error());
  h.reset();

  // A reader that opened the file without FILE_SHARE_DELETE blocks the
  // replace for a moment: retry for about half a second.
  DWORD err = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 10; ++attempt) {
    const bool ok = had_file ? ::ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                             : ::MoveFileExW(temp.c_str(), target.c_str(),
                                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (ok) return {};
    err = ::GetLastError();
    if (!transient(err)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::DeleteFileW(temp.c_str());
  return std::unexpected(os_error(static_cast<int>(err)));
}

std::optional<int> write_open_error(const fs::path& file) noexcept {
  // The access and sharing that SQLite asks for; sharing deletion as well
  // keeps this probe out of everyone's way.
  Handle h(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h) return 0;
  return static_cast<int>(::GetLastError());
}

void remove_all(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove_all(p, ec);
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

}  // namespace zol::platform
