#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tindrel::i18n {

// Interface language codes. Russian is the source language: every interface text is written in
// it, and it needs no catalog.
inline constexpr std::string_view LANGUAGE_SYSTEM = "system";  // follow the system locale
inline constexpr std::string_view LANGUAGE_RUSSIAN = "ru";
inline constexpr std::string_view LANGUAGE_ENGLISH = "en";
inline constexpr std::string_view LANGUAGE_GERMAN = "de";
inline constexpr std::string_view LANGUAGE_FRENCH = "fr";
inline constexpr std::string_view LANGUAGE_ITALIAN = "it";
inline constexpr std::string_view LANGUAGE_SPANISH = "es";
inline constexpr std::string_view LANGUAGE_PORTUGUESE = "pt";

// The values the interface-language setting may hold.
inline constexpr std::array<std::string_view, 8> LANGUAGE_MODES{
    LANGUAGE_SYSTEM, LANGUAGE_RUSSIAN, LANGUAGE_ENGLISH, LANGUAGE_GERMAN,
    LANGUAGE_FRENCH, LANGUAGE_ITALIAN, LANGUAGE_SPANISH, LANGUAGE_PORTUGUESE};

// The languages that have catalogs, in the order in which a locale name is tested against them.
inline constexpr std::array<std::string_view, 6> TRANSLATED_LANGUAGES{LANGUAGE_ENGLISH, LANGUAGE_GERMAN,
                                                                      LANGUAGE_FRENCH,  LANGUAGE_ITALIAN,
                                                                      LANGUAGE_SPANISH, LANGUAGE_PORTUGUESE};

// The interface language for a setting value and a locale name ("pt_BR", "C", ...): an explicit
// language code wins (case counts); anything else follows the locale. Never fails; always
// returns one of the seven language codes.
std::string resolve_interface_language(std::string_view language_mode,
                                       std::optional<std::string_view> system_locale);

// The system locale's name as Qt reports it: language, underscore and territory ("pt_BR"), or
// "C". Qt derives it from LC_ALL, LC_MESSAGES, LANG and LANGUAGE once per process, so a test
// that needs another locale runs a child process with its own environment.
std::string system_locale_name();

// resolve_interface_language with the system locale, as the window does at start.
std::string resolve_interface_language(std::string_view language_mode);

}  // namespace tindrel::i18n
