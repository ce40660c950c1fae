#pragma once
// Portable: which OS this build is for, as a constant, so that portable code
// can choose a rule with `if constexpr` and keep both rules compiled.

namespace zol::platform {

#ifdef _WIN32
inline constexpr bool is_windows = true;
#else
inline constexpr bool is_windows = false;
#endif

}  // namespace zol::platform
