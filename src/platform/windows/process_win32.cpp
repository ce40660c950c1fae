#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/windows/win32.hpp"

namespace zol::platform {
namespace {

using win32::Handle;

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Quotes one argument so that CommandLineToArgvW and the C runtime read it
// back unchanged.
void append_quoted(std::wstring& cmd, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') backslashes = backslashes * 2 + 1;
    cmd.append(backslashes, L'\\');
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');
  cmd += L'"';
}

// An inheritable handle for one of the child's standard streams.
std::expected<Handle, std::error_code> child_stream(Stdio mode, DWORD std_id, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (mode == Stdio::Null) {
    Handle h(::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr));
    if (!h) return std::unexpected(last_os_error());
    return h;
  }
  HANDLE own = ::GetStdHandle(std_id);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return Handle();
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(dup);
}

}  // namespace

void Child::release() noexcept {
  if (handle_ != -1) {
    if (!reaped_) {
      (void)kill();
      (void)wait();
    }
    ::CloseHandle(as_handle(handle_));
  }
  handle_ = -1;
  pid_ = 0;
}

std::expected<std::optional<int>, std::error_code> Child::try_wait() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  const DWORD r = ::WaitForSingleObject(as_handle(handle_), 0);
  if (r == WAIT_TIMEOUT) return std::optional<int>();
  if (r != WAIT_OBJECT_0) return std::unexpected(last_os_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(as_handle(handle_), &code)) return std::unexpected(last_os_error());
  reaped_ = true;
  return std::optional<int>(static_cast<int>(code));
}

std::expected<int, std::error_code> Child::wait() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  if (::WaitForSingleObject(as_handle(handle_), INFINITE) != WAIT_OBJECT_0) return std::unexpected(last_os_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(as_handle(handle_), &code)) return std::unexpected(last_os_error());
  reaped_ = true;
  return static_cast<int>(code);
}

std::expected<void, std::error_code> Child::kill() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  if (!::TerminateProcess(as_handle(handle_), 1)) return std::unexpected(last_os_error());
  return {};
}

std::expected<Child, std::error_code> spawn(std::string_view program, std::span<const std::string> args,
                                            const SpawnOptions& options) {
  std::wstring cmd;
  append_quoted(cmd, win32::to_wide(program));
  for (const auto& a : args) {
    cmd += L' ';
    append_quoted(cmd, win32::to_wide(a));
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  Handle in, out, err;
  const bool redirect = options.in == Stdio::Null || options.out == Stdio::Null || options.err == Stdio::Null;
  if (redirect) {
    auto i = child_stream(options.in, STD_INPUT_HANDLE, false);
    if (!i) return std::unexpected(i.error());
    auto o = child_stream(options.out, STD_OUTPUT_HANDLE, true);
    if (!o) return std::unexpected(o.error());
    auto e = child_stream(options.err, STD_ERROR_HANDLE, true);
    if (!e) return std::unexpected(e.error());
    in = std::move(*i);
    out = std::move(*o);
    err = std::move(*e);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.get();
    si.hStdOutput = out.get();
    si.hStdError = err.get();
  }

  PROCESS_INFORMATION pi{};
  const DWORD flags = options.no_window ? CREATE_NO_WINDOW : 0;
  // No application name: CreateProcessW then searches for the first token
  // of the command line and adds .exe, as for any program named bare.
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, redirect ? TRUE : FALSE, flags, nullptr, nullptr,
                        &si, &pi)) {
    return std::unexpected(last_os_error());
  }
  ::CloseHandle(pi.hThread);
  return Child(reinterpret_cast<std::intptr_t>(pi.hProcess), pi.dwProcessId);
}

std::uint32_t current_process_id() noexcept { return ::GetCurrentProcessId(); }

std::filesystem::path current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

bool process_alive(std::uint32_t pid) noexcept {
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return false;
  // OpenProcess keeps succeeding for an exited process while anyone holds a
  // handle to it (under Wine even after that); the exit code tells.
  DWORD code = 0;
  return ::GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

void sleep_briefly(std::chrono::microseconds d) noexcept {
  if (d <= std::chrono::microseconds::zero()) return;
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
  constexpr DWORD CREATE_WAITABLE_TIMER_HIGH_RESOLUTION = 0x00000002;
#endif
  // One timer per thread; without the high-resolution kind (before
  // Windows 10 1803) the pause takes a timer tick.
  thread_local const win32::Handle timer = [] {
    HANDLE h = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (!h) h = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
    return win32::Handle(h);
  }();
  LARGE_INTEGER due{};
  due.QuadPart = -static_cast<LONGLONG>(d.count()) * 10;  // relative, in 100 ns units
  if (timer && ::SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE)) {
    ::WaitForSingleObject(timer.get(), INFINITE);
    return;
  }
  ::Sleep(static_cast<DWORD>((d.count() + 999) / 1000));
}

}  // namespace zol::platform
