#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "os.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

namespace zol::cli::os {
namespace {

std::atomic<bool> g_interrupted{false};

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

bool write_console(HANDLE handle, std::string_view utf8) {
  const std::wstring wide = platform::widen(utf8);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    // Old consoles refuse large writes; keep a surrogate pair in one piece.
    std::size_t take = std::min<std::size_t>(rest.size(), 8192);
    if (take < rest.size() && IS_HIGH_SURROGATE(rest[take - 1])) --take;
    DWORD written = 0;
    if (!::WriteConsoleW(handle, rest.data(), static_cast<DWORD>(take), &written, nullptr) || written == 0) {
      return false;
    }
    rest.remove_prefix(written);
  }
  return true;
}

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::expected<void, std::error_code> write_bytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD take = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), take, &written, nullptr)) return std::unexpected(last_error());
    if (written == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    bytes.remove_prefix(written);
  }
  return {};
}

// A write to a pipe whose reader stopped reading blocks in WriteFile, and
// nothing there looks at the interrupt flag. It runs on a thread of its own
// that this one waits for in slices; on an interrupt or at the deadline the
// command goes on without it (the thread keeps its own copy of the bytes and
// ends with the process), and standard output takes nothing more, so that
// nothing written later lands in the middle of the bytes still waiting.
struct PipeWrite {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::expected<void, std::error_code> result;
};
std::atomic<bool> g_output_abandoned{false};

std::expected<void, std::error_code> write_pipe(HANDLE handle, std::string_view bytes,
                                                const std::optional<Clock::time_point>& deadline) {
  if (g_output_abandoned) return std::unexpected(std::make_error_code(std::errc::interrupted));
  auto state = std::make_shared<PipeWrite>();
  std::thread([state, handle, copy = std::string(bytes)] {
    auto result = write_bytes(handle, copy);
    const std::lock_guard lock(state->mutex);
    state->result = result;
    state->done = true;
    state->finished.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->finished.wait_for(lock, std::chrono::milliseconds{50}, [&] { return state->done; })) {
      return state->result;
    }
    std::optional<std::errc> why;
    if (g_interrupted) why = std::errc::interrupted;
    if (!why && deadline && Clock::now() >= *deadline) why = std::errc::timed_out;
    if (why) {
      g_output_abandoned = true;
      return std::unexpected(std::make_error_code(*why));
    }
  }
}

std::expected<void, std::error_code> write_to(DWORD which, std::string_view utf8,
                                              const std::optional<Clock::time_point>& deadline) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  if (utf8.empty()) return {};
  if (is_console(handle)) {
    if (!write_console(handle, utf8)) return std::unexpected(last_error());
    return {};
  }
  if (which == STD_OUTPUT_HANDLE && ::GetFileType(handle) == FILE_TYPE_PIPE) return write_pipe(handle, utf8, deadline);
  return write_bytes(handle, utf8);
}

// Typed at a console: UTF-16 from the console, ended by Ctrl-Z as the
// shell's own commands end it (or by the console closing).
std::expected<std::string, std::error_code> read_console(HANDLE handle) {
  std::wstring wide;
  wchar_t buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadConsoleW(handle, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr)) {
      return std::unexpected(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
    }
    if (got == 0) break;
    const std::wstring_view piece(buffer, got);
    if (const auto end = piece.find(L'\x1a'); end != std::wstring_view::npos) {
      wide.append(piece.substr(0, end));
      break;
    }
    wide.append(piece);
  }
  // A lone surrogate typed in becomes U+FFFD rather than lose the rest.
  return platform::narrow_lossy(wide);
}

BOOL WINAPI on_control(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_interrupted = true;
      return TRUE;
    case CTRL_CLOSE_EVENT:
      g_interrupted = true;
      // The process ends as soon as this returns: hold on, so that the main
      // thread can unregister and return from main, which ends it sooner
      // than the few seconds Windows allows.
      ::Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

std::expected<void, std::error_code> write_out(std::string_view utf8, std::optional<Clock::time_point> deadline) {
  return write_to(STD_OUTPUT_HANDLE, utf8, deadline);
}
std::expected<void, std::error_code> write_err(std::string_view utf8) {
  return write_to(STD_ERROR_HANDLE, utf8, std::nullopt);
}

bool stderr_open() noexcept {
  const HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  // A handle that was closed is of no type, and says so in the last error.
  ::SetLastError(NO_ERROR);
  return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

std::optional<std::string> environment(const char* name) {
  const wchar_t* value = ::_wgetenv(platform::widen(name).c_str());
  if (!value) return std::nullopt;
  return platform::narrow_lossy(value);
}

std::expected<std::string, std::error_code> read_stdin() {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  // No standard input at all (a detached process) reads as empty.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::string{};
  if (is_console(handle)) return read_console(handle);
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = ::GetLastError();
      // The writer closed its end of the pipe: that is the end.
      if (error == ERROR_BROKEN_PIPE) return data;
      return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    if (got == 0) return data;
    data.append(buffer, got);
  }
}

namespace {

// A ReadFile on a pipe blocks until the writer writes or closes, and
// nothing there looks at the interrupt flag: one thread of its own reads
// standard input for the rest of the process, a piece at a time, and
// read_stdin_some waits for it in slices. Left blocked at the end, it ends
// with the process.
struct StdinReader {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;  // read, not yet handed over
  bool ended = false;
  std::error_code error;
};

void read_stdin_pieces(StdinReader& state) {
  const HANDLE handle = ::GetStdHandle(STD_INPUT_HANDLE);
  const bool console = handle != nullptr && handle != INVALID_HANDLE_VALUE && is_console(handle);
  std::wstring held;  // a high surrogate whose low half is still to come
  for (;;) {
    {
      // The next piece is read once the last one was handed over.
      std::unique_lock lock(state.mutex);
      state.changed.wait(lock, [&] { return state.bytes.empty(); });
    }
    std::string piece;
    std::error_code error;
    bool end = false;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
      end = true;
    } else if (console) {
      wchar_t buffer[4096];
      DWORD got = 0;
      if (!::ReadConsoleW(handle, buffer, static_cast<DWORD>(std::size(buffer)), &got, nullptr)) {
        error = last_error();
      } else {
        std::wstring_view wide(buffer, got);
        // Ctrl-Z ends the input, as the shell's own commands read it.
        if (const auto stop = wide.find(L'\x1a'); stop != std::wstring_view::npos) {
          wide = wide.substr(0, stop);
          end = true;
        }
        if (got == 0) end = true;
        held.append(wide);
        std::wstring whole = std::move(held);
        held.clear();
        if (!end && !whole.empty() && IS_HIGH_SURROGATE(whole.back())) {
          held.assign(1, whole.back());
          whole.pop_back();
        }
        piece = platform::narrow_lossy(whole);
      }
    } else {
      char buffer[1 << 16];
      DWORD got = 0;
      if (!::ReadFile(handle, buffer, sizeof buffer, &got, nullptr)) {
        // The writer closed its end of the pipe: that is the end.
        if (::GetLastError() == ERROR_BROKEN_PIPE) {
          end = true;
        } else {
          error = last_error();
        }
      } else if (got == 0) {
        end = true;
      } else {
        piece.assign(buffer, got);
      }
    }
    const std::lock_guard lock(state.mutex);
    state.bytes += piece;
    state.ended = end;
    state.error = error;
    state.changed.notify_all();
    if (end || error) return;
  }
}

}  // namespace

std::expected<std::size_t, std::error_code> read_stdin_some(std::span<char> buffer, std::stop_token stop) {
  static const auto state = [] {
    auto made = std::make_shared<StdinReader>();
    std::thread([made] { read_stdin_pieces(*made); }).detach();
    return made;
  }();
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->bytes.empty()) {
      const std::size_t n = std::min(buffer.size(), state->bytes.size());
      std::copy_n(state->bytes.data(), n, buffer.data());
      state->bytes.erase(0, n);
      if (state->bytes.empty()) state->changed.notify_all();
      return n;
    }
    if (state->error) return std::unexpected(state->error);
    if (state->ended) return 0;
    if (g_interrupted || stop.stop_requested()) return std::unexpected(std::make_error_code(std::errc::interrupted));
    state->changed.wait_for(lock, std::chrono::milliseconds{50});
  }
}

void catch_interrupts() { ::SetConsoleCtrlHandler(on_control, TRUE); }

bool interrupted() noexcept { return g_interrupted.load(); }

std::expected<bool, std::error_code> hold_lock(const std::filesystem::path& file) {
  // Shares everything: the lock, not the share mode, is what excludes. The
  // handle stays open, and so the lock held, until the process ends.
  const HANDLE h =
      ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  OVERLAPPED at{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Who holds it, past the locked byte's range is no matter: a reader
    // opens the file as shared. Failing to say it is no failure.
    const std::string id = std::to_string(::GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    (void)::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    (void)::SetEndOfFile(h);
    (void)::WriteFile(h, id.data(), static_cast<DWORD>(id.size()), &written, nullptr);
    return true;
  }
  const DWORD error = ::GetLastError();
  ::CloseHandle(h);
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) return false;
  return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
}

std::uint32_t process_id() noexcept { return ::GetCurrentProcessId(); }

std::optional<std::filesystem::path> own_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (size == 0) return std::nullopt;
    if (size < buffer.size()) {
      buffer.resize(size);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

struct LocalFreed {
  void operator()(void* p) const noexcept { ::LocalFree(p); }
};

// The SID of this process's user, as text ("S-1-5-21-…").
std::optional<std::wstring> user_sid(std::vector<unsigned char>& user) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user.resize(size);
  const bool got = size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  if (!got) return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) return std::nullopt;
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

}  // namespace

std::expected<void, std::error_code> create_private_file(const std::filesystem::path&) { return {}; }

std::optional<std::string> open_to_others(const std::filesystem::path& dir) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &raw) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::unique_ptr<void, LocalFreed> descriptor(raw);
  std::vector<unsigned char> user;
  const auto sid = user_sid(user);
  if (!sid) return std::nullopt;
  const PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // What lets another user read or change what lies in the folder.
  constexpr DWORD kReach = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_READ_EA | FILE_WRITE_EA |
                           FILE_EXECUTE | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE | WRITE_DAC | WRITE_OWNER |
                           GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
  // No list at all lets everyone in.
  bool open = dacl == nullptr;
  std::wstring remove;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    // An entry only for what is made below is no access to the folder.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const PSID who = &allowed->SidStart;
    if ((allowed->Mask & kReach) == 0 || ::EqualSid(who, self) || ::IsWellKnownSid(who, WinLocalSystemSid) ||
        ::IsWellKnownSid(who, WinBuiltinAdministratorsSid)) {
      continue;
    }
    open = true;
    wchar_t* text = nullptr;
    if (!(header->AceFlags & INHERITED_ACE) && ::ConvertSidToStringSidW(who, &text)) {
      remove += L" /remove:g *" + std::wstring(text);
      ::LocalFree(text);
    }
  }
  if (!open) return std::nullopt;
  const std::wstring grant = L":(OI)(CI)F";
  const std::wstring command = L"icacls \"" + dir.native() + L"\" /inheritance:r" + remove + L" /grant:r *" + *sid +
                               grant + L" *S-1-5-18" + grant + L" *S-1-5-32-544" + grant;
  return platform::narrow_lossy(command);
}

std::string_view default_home_rule() noexcept { return "%LOCALAPPDATA%\\zol, else %USERPROFILE%\\AppData\\Local\\zol"; }

}  // namespace zol::cli::os

// The arguments as the C runtime splits the command line ("" inside quotes
// is one quote), which is what a Windows user's shell expects.
extern "C" int wmain(int argc, wchar_t** argv) {
  // The tool writes and reads through the handles, but anything that goes
  // through the C runtime must not turn \n into \r\n either.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  // A lone surrogate, which has no UTF-8, becomes U+FFFD.
  for (int i = 0; i < argc; ++i) args.push_back(zol::platform::narrow_lossy(argv[i]));
  std::vector<const char*> pointers;
  for (const auto& arg : args) pointers.push_back(arg.c_str());
  return zol::cli::run(argc, pointers.data());
}
