#include <algorithm>
#include <cstddef>

#include "platform/windows/wide.hpp"
#include "platform/windows/win32.hpp"

namespace zol::platform {
namespace {

// The API counts in int: longer texts go in pieces, never cut inside a
// character, or the cut would show as U+FFFD (or fail the strict check).
constexpr std::size_t kPiece = std::size_t{1} << 30;

std::size_t utf8_piece(std::string_view s) {
  if (s.size() <= kPiece) return s.size();
  std::size_t take = kPiece;
  while (take > kPiece - 4 && (static_cast<unsigned char>(s[take]) & 0xC0) == 0x80) --take;
  // Not UTF-8 there anyway: any cut turns the same bytes into U+FFFD.
  return (static_cast<unsigned char>(s[take]) & 0xC0) == 0x80 ? kPiece : take;
}

std::size_t utf16_piece(std::wstring_view s) {
  if (s.size() <= kPiece) return s.size();
  return IS_HIGH_SURROGATE(s[kPiece - 1]) ? kPiece - 1 : kPiece;
}

std::optional<std::string> to_utf8(std::wstring_view utf16, DWORD flags) {
  std::string out;
  while (!utf16.empty()) {
    const std::size_t take = utf16_piece(utf16);
    const int in = static_cast<int>(take);
    const int n = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), in, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), in, out.data() + at, n, nullptr, nullptr);
    utf16.remove_prefix(take);
  }
  return out;
}

}  // namespace

std::wstring widen(std::string_view utf8) {
  std::wstring out;
  while (!utf8.empty()) {
    const std::size_t take = utf8_piece(utf8);
    const int in = static_cast<int>(take);
    // Without MB_ERR_INVALID_CHARS bytes that are not UTF-8 become U+FFFD.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
    if (n > 0) {
      const std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(n));
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data() + at, n);
    }
    utf8.remove_prefix(take);
  }
  return out;
}

std::optional<std::string> narrow(std::wstring_view utf16) { return to_utf8(utf16, WC_ERR_INVALID_CHARS); }

// Without WC_ERR_INVALID_CHARS a lone surrogate becomes U+FFFD.
std::string narrow_lossy(std::wstring_view utf16) { return to_utf8(utf16, 0).value_or(std::string()); }

}  // namespace zol::platform
