#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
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

bool write_bytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD take = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), take, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool write_to(DWORD which, std::string_view utf8) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (utf8.empty()) return true;
  return is_console(handle) ? write_console(handle, utf8) : write_bytes(handle, utf8);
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

bool write_out(std::string_view utf8) { return write_to(STD_OUTPUT_HANDLE, utf8); }
bool write_err(std::string_view utf8) { return write_to(STD_ERROR_HANDLE, utf8); }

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

void catch_interrupts() { ::SetConsoleCtrlHandler(on_control, TRUE); }

bool interrupted() noexcept { return g_interrupted.load(); }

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
