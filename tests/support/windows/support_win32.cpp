/*
 * Provides the Windows side of the test helpers: access lists of processes and folders, files held
 * by share mode, short names, the user's SID and peak memory. What Windows lacks is answered with
 * false, a reason as text or an object that stays inactive, so that a test can skip. Where support
 * depends on the machine, the real thing is tried: a child empties its own DACL and is probed with
 * OpenProcess, and a folder is created protected and read back through access_list.
 */
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"
// After windows.h, which it needs.
#include <psapi.h>

#include "support/support.hpp"

namespace zol::test {

std::optional<std::string> other_user_unavailable() {
  return "a Windows test cannot make a second account to run a child as, nor Wine, which has one user";
}

bool become_other_user() { return false; }

void set_env_not_unicode(std::string_view name) {
  // 0xD800 opens a surrogate pair, but the terminator follows instead of the second half, so the
  // value has no valid UTF-8 form.
  const wchar_t value[] = {L'b', L'a', L'd', static_cast<wchar_t>(0xD800), L'\0'};
  ::SetEnvironmentVariableW(platform::widen(name).c_str(), value);
}

// An empty DACL grants nothing; the handle our parent got at creation keeps
// its rights, so it can still wait for us and kill us.
ZOL_TEST_CHILD(deny_query) {
  ACL acl;
  SECURITY_DESCRIPTOR sd;
  // The list has room for its header and no entries. It must be passed as a real list: a null
  // pointer in its place would grant everyone full access.
  if (!::InitializeAcl(&acl, sizeof acl, ACL_REVISION) ||
      !::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE) ||
      !::SetKernelObjectSecurity(::GetCurrentProcess(), DACL_SECURITY_INFORMATION, &sd)) {
    return 2;
  }
  // The marker is written once the DACL is in place, so a parent that sees it can probe at once.
  // The sleep outlasts the parent's 60 seconds of waiting, yet ends a child that nobody kills.
  write_bytes(platform::path_from_utf8(args[0]), "");
  std::this_thread::sleep_for(std::chrono::seconds(120));
  return 0;
}

std::expected<platform::Child, std::string> spawn_unqueryable_child(const std::filesystem::path& dir) {
  const std::filesystem::path ready = dir / "denies-query";
  auto child = spawn_child("deny_query", {platform::path_to_utf8(ready)});
  if (!wait_for_files({ready}, std::chrono::seconds(60))) {
    throw std::runtime_error("the child never closed its process to queries");
  }
  platform::win32::Handle probe(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child.id()));
  if (probe) return std::unexpected("OpenProcess ignores an empty DACL for this account (debug privilege?)");
  if (const DWORD error = ::GetLastError(); error != ERROR_ACCESS_DENIED) {
    return std::unexpected("OpenProcess of a process with an empty DACL failed with " + std::to_string(error) +
                           ", not access denied");
  }
  return child;
}

std::optional<std::string> short_name(const std::filesystem::path& p) {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetShortPathNameW(p.c_str(), buf, MAX_PATH + 1);
  // On success n leaves out the terminator. When the buffer is too small, n is the size needed,
  // which is above MAX_PATH, and buf holds no usable name.
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  return platform::path_to_utf8(std::filesystem::path(std::wstring(buf, n)).filename());
}

bool make_special_file(const std::filesystem::path&, SpecialFile) { return false; }

FileHold::FileHold(const std::filesystem::path& file, Shares shares) {
  // Reading asks for read access alone, because a hold with write access would also shut out
  // readers that share just reading.
  const bool reading = shares == Shares::Reading;
  HANDLE h = ::CreateFileW(file.c_str(), reading ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE,
                           reading ? FILE_SHARE_READ : 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so that value is kept out of
  // handle_, which held() compares with null.
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
}

void FileHold::release() noexcept {
  if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

std::uint64_t peak_memory_bytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.PeakWorkingSetSize;
}

// There is no limit to set, so active_ stays false; ScopedUmask below does the same.
DescriptorLimit::DescriptorLimit(int) {}
DescriptorLimit::~DescriptorLimit() = default;

ScopedUmask::ScopedUmask(unsigned) {}

ScopedUmask::~ScopedUmask() = default;

namespace {

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = platform::narrow_lossy(text);
  ::LocalFree(text);
  return out;
}

}  // namespace

std::expected<AccessList, std::string> access_list(const std::filesystem::path& p) {
  // dacl will point into descriptor, so descriptor alone is freed, and not before the last entry
  // is read.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (const DWORD rc = ::GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                               &dacl, nullptr, &descriptor);
      rc != ERROR_SUCCESS) {
    return std::unexpected("GetNamedSecurityInfoW failed with " + std::to_string(rc));
  }
  AccessList list;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (::GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    list.is_protected = (control & SE_DACL_PROTECTED) != 0;
  }
  // A null list grants everyone access, while a list without entries grants none; this text keeps
  // the two apart in the result.
  if (dacl == nullptr) list.allowed.push_back("(no list: everyone)");
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!::GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
    // SidStart is the first part of a SID of varying length stored inside the entry, so its
    // address serves as the SID's.
    list.allowed.push_back(sid_text(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart));
  }
  ::LocalFree(descriptor);
  return list;
}

std::optional<std::string> protected_lists_unsupported(const std::filesystem::path& dir) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The text describes a protected DACL (P) with one entry: full access for the local system
  // account, inherited by files and folders inside.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)", SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return "no security descriptor from SDDL";
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // The probe folder stays in dir, so dir must not hold one of that name yet, or CreateDirectoryW
  // fails.
  const std::filesystem::path probe = dir / "protected-probe";
  const bool made = ::CreateDirectoryW(probe.c_str(), &attributes);
  ::LocalFree(descriptor);
  if (!made) return "CreateDirectoryW with a protected access list failed";
  const auto list = access_list(probe);
  if (list && list->is_protected) return std::nullopt;
  return "Wine keeps no access list of its own for a folder on its Unix drive: it reads back one made from the "
         "mode bits, never protected, whatever CreateDirectoryW was given";
}

std::string user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // The first query has no buffer and just sets size. The SID's length varies and it lies in the
  // same buffer as the TOKEN_USER that points to it, so the buffer must outlive the conversion to
  // text.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool got = size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  return got ? sid_text(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid) : std::string();
}

}  // namespace zol::test
