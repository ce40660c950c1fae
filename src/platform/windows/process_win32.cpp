#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"
#include "platform/windows/wide.hpp"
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

// Splits PATH as the Windows shell does: ';' separates entries except
// inside double quotes, and the quotes themselves are no part of a name.
std::vector<std::wstring> path_entries(std::wstring_view path) {
  std::vector<std::wstring> entries(1);
  bool quoted = false;
  for (wchar_t c : path) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  return entries;
}

// libstdc++ calls \\?\C:\x, \\.\x and \\server\share relative (they have no
// root name for it), but each names one folder whatever the working
// directory, as X:\ does.
bool fully_qualified(std::wstring_view p) {
  const auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) return true;
  return p.size() >= 3 && p[1] == L':' && sep(p[2]);
}

// The program a bare name stands for: the first {entry}\{name}.exe along
// PATH that is a file. CreateProcessW's own search would look in this
// program's folder and the working directory first, where anyone may have
// put a gh.exe; a relative entry of PATH would do the same.
std::optional<std::wstring> find_on_path(std::wstring_view name) {
  const auto path = get_env("PATH");
  if (!path) return std::nullopt;
  std::wstring file(name);
  file += L".exe";
  for (const std::wstring& entry : path_entries(widen(*path))) {
    if (!fully_qualified(entry)) continue;
    std::wstring candidate = entry;
    if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
    candidate += file;
    const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
  }
  return std::nullopt;
}

bool has_directory(std::wstring_view program) { return program.find_first_of(L"\\/:") != std::wstring_view::npos; }

// A job that kills what is left in it when its last handle closes, so even
// a parent that dies takes the group with it.
std::expected<Handle, std::error_code> make_job() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return std::unexpected(last_os_error());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return std::unexpected(last_os_error());
  }
  return job;
}

}  // namespace

void ChildHandleTraits::close(std::intptr_t h) noexcept { win32::KernelHandleTraits::close(as_handle(h)); }

void Child::release() noexcept {
  if (handle_ && !reaped_) {
    (void)kill();
    (void)wait();
  }
  handle_.reset();
  group_.reset();
  pid_ = 0;
}

std::expected<std::optional<int>, std::error_code> Child::try_wait() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  const DWORD r = ::WaitForSingleObject(as_handle(handle_.get()), 0);
  if (r == WAIT_TIMEOUT) return std::optional<int>();
  if (r != WAIT_OBJECT_0) return std::unexpected(last_os_error());
  DWORD code = 0;
  if (!::GetExitCodeProcess(as_handle(handle_.get()), &code)) return std::unexpected(last_os_error());
  if (group_) (void)::TerminateJobObject(as_handle(group_.get()), 1);
  reaped_ = true;
  return std::optional<int>(static_cast<int>(code));
}

std::expected<int, std::error_code> Child::wait() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  if (::WaitForSingleObject(as_handle(handle_.get()), INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_os_error());
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(as_handle(handle_.get()), &code)) return std::unexpected(last_os_error());
  if (group_) (void)::TerminateJobObject(as_handle(group_.get()), 1);
  reaped_ = true;
  return static_cast<int>(code);
}

std::expected<void, std::error_code> Child::kill() {
  if (reaped_) return std::unexpected(std::make_error_code(std::errc::no_such_process));
  const bool killed =
      group_ ? ::TerminateJobObject(as_handle(group_.get()), 1) : ::TerminateProcess(as_handle(handle_.get()), 1);
  if (!killed) return std::unexpected(last_os_error());
  return {};
}

std::expected<Child, std::error_code> spawn(std::string_view program, std::span<const std::string> args,
                                            const SpawnOptions& options) {
  const std::wstring name = widen(program);
  std::wstring application = name;
  if (!has_directory(name)) {
    auto found = find_on_path(name);
    if (!found) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    application = std::move(*found);
  }
  std::wstring cmd;
  append_quoted(cmd, name);
  for (const auto& a : args) {
    cmd += L' ';
    append_quoted(cmd, widen(a));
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

  Handle job;
  if (options.own_group) {
    auto made = make_job();
    if (!made) return std::unexpected(made.error());
    job = std::move(*made);
  }

  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job: nothing it starts may escape the job.
  const DWORD flags = (options.no_window ? CREATE_NO_WINDOW : 0) | (job ? CREATE_SUSPENDED : 0);
  if (!::CreateProcessW(application.c_str(), cmd.data(), nullptr, nullptr, redirect ? TRUE : FALSE, flags, nullptr,
                        nullptr, &si, &pi)) {
    return std::unexpected(last_os_error());
  }
  Handle process(pi.hProcess);
  const Handle thread(pi.hThread);
  if (job) {
    if (!::AssignProcessToJobObject(job.get(), process.get()) ||
        ::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const std::error_code error = last_os_error();
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), INFINITE);
      return std::unexpected(error);
    }
  }
  const auto owned = [](Handle& h) { return h ? reinterpret_cast<std::intptr_t>(h.release()) : std::intptr_t{-1}; };
  const std::intptr_t group = owned(job);
  return Child(owned(process), group, pi.dwProcessId);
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
  if (pid == 0) return false;
  Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  // Refused: the process is there, it only keeps its details to itself.
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  // An exited process can still be opened while anyone holds a handle to it
  // (under Wine even after that), and an exit code of 259 reads as
  // STILL_ACTIVE: only the handle's signal tells that it has ended.
  return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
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
  const auto ms = static_cast<DWORD>((d.count() + 999) / 1000);
  if (timer && ::SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE)) {
    // A timer that never fires must not hold up a wait that has a budget:
    // a timer tick past the pause, and it is over either way.
    ::WaitForSingleObject(timer.get(), ms + 16);
    return;
  }
  ::Sleep(ms);
}

}  // namespace zol::platform
