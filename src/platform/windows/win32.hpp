#pragma once
// The one place that includes the Windows headers.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// After windows.h: access lists and their text form.
#include <aclapi.h>
#include <sddl.h>

#include "platform/scoped_handle.hpp"

namespace zol::platform::win32 {

// A kernel object. The APIs that make one give null or INVALID_HANDLE_VALUE
// on failure, by API: neither is anything to close.
struct KernelHandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return nullptr; }
  static bool valid(type h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { ::CloseHandle(h); }
};

// A FindFirstFileW search, ended with FindClose, not CloseHandle.
struct FindHandleTraits {
  using type = HANDLE;
  static type invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static bool valid(type h) noexcept { return h != INVALID_HANDLE_VALUE; }
  static void close(type h) noexcept { ::FindClose(h); }
};

using Handle = ScopedHandle<KernelHandleTraits>;
using FindHandle = ScopedHandle<FindHandleTraits>;

}  // namespace zol::platform::win32
