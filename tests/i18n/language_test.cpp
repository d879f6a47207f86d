// Choice of the interface language from the setting and the system locale.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/child_process.h"
#include "i18n/interface_language.h"

extern char** environ;

namespace tindrel::i18n {
namespace {

struct ResolveCase {
    std::string_view mode;
    std::optional<std::string_view> locale;
    std::string_view expected;
};

TEST(InterfaceLanguage, ResolvesModeAndLocaleName) {
    const ResolveCase cases[] = {
        // An explicit code wins, whatever the locale.
        {"de", "ru_RU", "de"},
        {"ru", "de_DE", "ru"},
        {"pt", std::nullopt, "pt"},
        // "system" and every other value follow the locale.
        {"system", "ru_RU", "ru"},
        {"system", "ru_UA", "ru"},
        {"system", "C", "ru"},
        {"system", "POSIX", "ru"},
        {"system", "", "ru"},
        {"system", std::nullopt, "ru"},
        {"system", "pt-BR", "pt"},
        {"system", "pt_BR", "pt"},
        {"system", "de_AT", "de"},
        {"system", "fr_CA", "fr"},
        {"system", "it_CH", "it"},
        {"system", "es_MX", "es"},
        {"system", "en_GB", "en"},
        {"system", "ja_JP", "en"},
        {"system", "xx", "en"},
        // Only the exact names C and POSIX mean the source language.
        {"system", "C.UTF-8", "en"},
        {"system", "POSIX.UTF-8", "en"},
        // Trimmed (Unicode blanks too), lower-cased, hyphens made underscores.
        {"system", "  PT-br \n", "pt"},
        {"system", "\u00A0De_AT\u2003", "de"},
        {"system", " c ", "ru"},
        {"system", "Posix", "ru"},
        {"system", "   ", "ru"},
        {"system", "RU", "ru"},
        // A code in the wrong case is not a code.
        {"EN", "de_DE", "de"},
        {"Ru", "fr_FR", "fr"},
        {"", "it_IT", "it"},
        {"english", std::nullopt, "ru"},
    };
    for (const ResolveCase& c : cases) {
        EXPECT_EQ(resolve_interface_language(c.mode, c.locale), c.expected)
            << "mode " << c.mode << ", locale " << c.locale.value_or("(none)");
    }
}

constexpr const char* PROBE_VARIABLE = "TINDREL_I18N_PROBE_MODE";

// Runs this test program again with only the given locale variables and reads what the probe
// below resolves there: the system locale is fixed per process, so each case needs its own.
// The child gets no GTEST_ variables, so it cannot overwrite this run's result files.
std::string resolve_in_child(const std::vector<std::string>& locale_variables, std::string_view mode,
                             std::string* locale_name) {
    core::SpawnOptions spawn;
    spawn.argv = {"/proc/self/exe", "--gtest_filter=InterfaceLanguageProbe.*"};
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view kv{*entry};
        const std::string name{kv.substr(0, kv.find('='))};
        if (name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_") || name.starts_with("GTEST_")) {
            spawn.unset_environment.push_back(name);
        }
    }
    for (const std::string& kv : locale_variables) {
        const std::size_t eq = kv.find('=');
        spawn.set_environment[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    spawn.set_environment[PROBE_VARIABLE] = std::string{mode};
    core::RunOptions options;
    options.timeout = std::chrono::minutes(1);
    const std::string output = core::run_process(spawn, options).stdout_text;

    auto field = [&output](std::string_view tag) -> std::string {
        const std::size_t at = output.find(tag);
        if (at == std::string::npos) return "(no " + std::string{tag} + " in child output)";
        const std::size_t begin = at + tag.size();
        return output.substr(begin, output.find('\n', begin) - begin);
    };
    if (locale_name != nullptr) *locale_name = field("probe-locale=");
    return field("probe-language=");
}

// In a child started by the test below, prints what the window would resolve; otherwise checks
// that the one-argument form is the two-argument form over the system locale name.
TEST(InterfaceLanguageProbe, ResolvesLikeTheWindow) {
    if (const char* mode = std::getenv(PROBE_VARIABLE)) {
        std::printf("\nprobe-locale=%s\nprobe-language=%s\n", system_locale_name().c_str(),
                    resolve_interface_language(mode).c_str());
        return;
    }
    EXPECT_EQ(resolve_interface_language("system"),
              resolve_interface_language("system", system_locale_name()));
}

struct SystemCase {
    std::vector<std::string> variables;
    std::string_view mode;
    std::string_view locale_name;
    std::string_view expected;
};

TEST(InterfaceLanguage, FollowsTheSystemLocaleOfTheProcess) {
    const SystemCase cases[] = {
        {{"LANG=pt_BR.UTF-8"}, "system", "pt_BR", "pt"},
        {{"LANG=de_AT.UTF-8"}, "system", "de_AT", "de"},
        {{"LANG=ja_JP.UTF-8"}, "system", "ja_JP", "en"},
        {{"LANG=ru_UA.UTF-8"}, "system", "ru_UA", "ru"},
        {{"LANG=C"}, "system", "C", "ru"},
        {{}, "system", "C", "ru"},
        // Qt reports the C.UTF-8 locale as "C".
        {{"LANG=C.UTF-8"}, "system", "C", "ru"},
        // Encoding and modifier never reach the name; LC_ALL=C overrides a named LANG.
        {{"LANG=pt_PT.ISO-8859-1"}, "system", "pt_PT", "pt"},
        {{"LANG=sr_RS.UTF-8@latin"}, "system", "sr_RS", "en"},
        {{"LANG=de_DE.UTF-8", "LC_ALL=C.UTF-8"}, "system", "C", "ru"},
        {{"LANG=POSIX"}, "system", "C", "ru"},
        // LC_ALL before LC_MESSAGES before LANG.
        {{"LANG=fr_FR.UTF-8", "LC_MESSAGES=it_IT.UTF-8"}, "system", "it_IT", "it"},
        {{"LANG=fr_FR.UTF-8", "LC_MESSAGES=it_IT.UTF-8", "LC_ALL=es_ES.UTF-8"}, "system", "es_ES", "es"},
        // An explicit mode ignores the locale; a mis-cased one does not count as a code.
        {{"LANG=ru_RU.UTF-8"}, "de", "ru_RU", "de"},
        {{"LANG=es_MX.UTF-8"}, "EN", "es_MX", "es"},
    };
    for (const SystemCase& c : cases) {
        std::string locale;
        const std::string language = resolve_in_child(c.variables, c.mode, &locale);
        const std::string label = c.variables.empty() ? "(no locale variables)" : c.variables.back();
        EXPECT_EQ(language, c.expected) << label << ", mode " << c.mode;
        EXPECT_EQ(locale, c.locale_name) << label;
    }
}

}  // namespace
}  // namespace tindrel::i18n
