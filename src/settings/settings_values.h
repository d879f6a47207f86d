/*
 * Supplies the permitted strings and limits that the normalized() methods of the settings records
 * check against. A value found in its array is kept and any other is replaced by the matching
 * default, so each default must itself be a member of its array. Matching is exact, which makes
 * the spelling and lower case of these strings part of the stored format: renaming one makes
 * settings saved with the old spelling fall back to the default.
 */
#pragma once

// The fixed value sets of the settings records.

#include <array>
#include <string_view>

#include "i18n/interface_language.h"

namespace tindrel::settings {

inline constexpr std::string_view DEVICE_AUTO = "auto";
inline constexpr std::string_view DEVICE_CPU = "cpu";
// The one mode with which a device index is kept.
inline constexpr std::string_view DEVICE_CUDA = "cuda";
inline constexpr std::string_view DEVICE_METAL = "metal";
// The array size is written out, so it must change with the list. A size larger than the list
// would compile and add empty strings, and an empty setting would then pass as valid.
inline constexpr std::array<std::string_view, 4> DEVICE_MODES{DEVICE_AUTO, DEVICE_CPU, DEVICE_CUDA,
                                                              DEVICE_METAL};

inline constexpr std::array<std::string_view, 6> EXPORT_FORMATS{"txt", "md", "html", "csv", "pdf", "docx"};
inline constexpr std::string_view DEFAULT_EXPORT_FORMAT = "txt";
// Only the initial value of the summary export record. normalize_export_formats falls back to
// DEFAULT_EXPORT_FORMAT for both export records, so the two agree as long as these constants are
// equal.
inline constexpr std::string_view DEFAULT_SUMMARY_EXPORT_FORMAT = "txt";

inline constexpr std::array<std::string_view, 4> EXPORT_TIME_FORMATS{"iso", "ru", "unix", "none"};
inline constexpr std::string_view DEFAULT_EXPORT_TIME_FORMAT = "iso";

inline constexpr std::array<std::string_view, 4> EXPORT_SPEAKER_MODES{"name", "source", "name_source",
                                                                      "none"};
inline constexpr std::string_view DEFAULT_EXPORT_SPEAKER_MODE = "name";

inline constexpr std::array<std::string_view, 3> HF_ROUTE_MODES{"auto", "proxy", "direct"};
inline constexpr std::string_view DEFAULT_HF_ROUTE_MODE = "auto";

inline constexpr std::array<std::string_view, 3> HF_DOWNLOAD_PROFILES{"maximum", "balanced", "stable"};
inline constexpr std::string_view DEFAULT_HF_DOWNLOAD_PROFILE = "maximum";

inline constexpr std::string_view THEME_SYSTEM = "system";
inline constexpr std::string_view THEME_WHITE = "white";
inline constexpr std::string_view THEME_BLUE = "blue";
inline constexpr std::string_view THEME_BLACK = "black";
inline constexpr std::array<std::string_view, 4> THEME_MODES{THEME_SYSTEM, THEME_WHITE, THEME_BLUE,
                                                             THEME_BLACK};

// The interface languages (LANGUAGE_SYSTEM, LANGUAGE_RUSSIAN ... LANGUAGE_MODES) are those of
// the translator.
using i18n::LANGUAGE_MODES;
using i18n::LANGUAGE_SYSTEM;

inline constexpr std::string_view DIARIZATION_COMMUNITY = "community";
inline constexpr std::string_view DIARIZATION_LEGACY = "legacy";
inline constexpr std::array<std::string_view, 2> DIARIZATION_BACKENDS{DIARIZATION_COMMUNITY,
                                                                      DIARIZATION_LEGACY};

inline constexpr std::string_view PROCESSING_LOCAL = "local";
inline constexpr std::string_view PROCESSING_CLOUD = "cloud";
inline constexpr std::array<std::string_view, 2> PROCESSING_LOCATIONS{PROCESSING_LOCAL, PROCESSING_CLOUD};

// Pixels.
inline constexpr int DEFAULT_DIALOG_SIDEBAR_WIDTH = 300;
// Must not exceed the maximum, because std::clamp is undefined for reversed bounds. A stored 120
// becomes 300 and a stored 5000 becomes 2000.
inline constexpr int MIN_DIALOG_SIDEBAR_WIDTH = 300;
inline constexpr int MAX_STORED_DIALOG_SIDEBAR_WIDTH = 2000;

// The account name of a provider's API key in the credential store is this prefix and the id.
inline constexpr std::string_view SUMMARY_API_KEY_ACCOUNT_PREFIX = "summary-api-key:";

}  // namespace tindrel::settings
