#pragma once

// The moments between the steps of putting a staged installation in place, in their order. An
// installer reports them to its on_step seam, so a test can interrupt it at each one.

#include <string_view>

namespace tindrel::acquisition {

inline constexpr std::string_view SWAP_STAGED = "staged";  // staging verified, nothing moved
inline constexpr std::string_view SWAP_EXCHANGED =
    "exchanged";  // new under the root, old under the staging name
inline constexpr std::string_view SWAP_ROOT_MOVED_ASIDE =
    "root-moved-aside";                                   // fallback: old aside, no root yet
inline constexpr std::string_view SWAP_DONE = "swapped";  // new under the root, old aside

}  // namespace tindrel::acquisition
