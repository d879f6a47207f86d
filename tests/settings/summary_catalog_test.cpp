/*
 * Checks the built-in summary model catalogue, the API provider presets and the clean-up of
 * profiles and context sizes against literal values. Most tests walk a table of inputs or expected
 * rows, and several address entries by position, so reordering the catalogue or the presets breaks
 * them even when the content is unchanged. The lookups are expected to end at a default entry
 * instead of failing. Values taken from JSON are expected to be converted, clamped to a range or
 * replaced by a default, depending on their type.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "settings/summary_catalog.h"
#include "settings/summary_constants.h"

namespace tindrel::settings {
namespace {

using Json = nlohmann::json;

// The order itself is under test: complexity must equal the position plus one, so the first row
// has 1 and the ninth has 9. A model put in the middle renumbers the rows after it.
TEST(SummaryCatalogTest, CatalogueRowsInComplexityOrder) {
    struct Row {
        const char* name;
        const char* ollama;
        const char* label;
        const char* parameters;
        int memory, vram, budget;
        // Written out by hand instead of computed, so that a change in the slug rule shows up
        // here. Colons and slashes turn into underscores, while dots, hyphens and capitals stay.
        const char* slug;
    };
    // Only the second row has an Ollama name that differs from its catalogue name: "qwen3:4b"
    // against "qwen3:4b-instruct-2507-q4_K_M".
    const Row rows[] = {
        {"phi4-mini:3.8b-q4_K_M", "phi4-mini:3.8b-q4_K_M", "Phi-4-mini", "3.8B", 3000, 6000, 28000,
         "phi4-mini_3.8b-q4_K_M"},
        {"qwen3:4b-instruct-2507-q4_K_M", "qwen3:4b", "Qwen3 4B", "4B", 3300, 6000, 32000,
         "qwen3_4b-instruct-2507-q4_K_M"},
        {"gemma3:4b-it-q4_K_M", "gemma3:4b-it-q4_K_M", "Gemma 3 4B IT", "4B", 3400, 6000, 30000,
         "gemma3_4b-it-q4_K_M"},
        {"mistral:7b-instruct-v0.3-q4_K_M", "mistral:7b-instruct-v0.3-q4_K_M", "Mistral 7B Instruct", "7B",
         5000, 8000, 24000, "mistral_7b-instruct-v0.3-q4_K_M"},
        {"llama3.1:8b-instruct-q4_K_M", "llama3.1:8b-instruct-q4_K_M", "Llama 3.1 8B Instruct", "8B", 5600,
         8000, 28000, "llama3.1_8b-instruct-q4_K_M"},
        {"qwen3:8b-q4_K_M", "qwen3:8b-q4_K_M", "Qwen3 8B", "8B", 5800, 8000, 32000, "qwen3_8b-q4_K_M"},
        {"yandex/YandexGPT-5-Lite-8B-instruct-GGUF:Q4_K_M", "yandex/YandexGPT-5-Lite-8B-instruct-GGUF:Q4_K_M",
         "YandexGPT-5 Lite", "8B", 6200, 8000, 26000, "yandex_YandexGPT-5-Lite-8B-instruct-GGUF_Q4_K_M"},
        {"gemma3:12b-it-q4_K_M", "gemma3:12b-it-q4_K_M", "Gemma 3 12B IT", "12B", 8500, 16000, 34000,
         "gemma3_12b-it-q4_K_M"},
        {"qwen3:14b-q4_K_M", "qwen3:14b-q4_K_M", "Qwen3 14B", "14B", 9800, 16000, 40000, "qwen3_14b-q4_K_M"},
    };
    const auto& specs = summary_model_specs();
    // Fatal on purpose: the loop runs over specs but also indexes rows, so a longer catalogue
    // would read past the end of the array.
    ASSERT_EQ(specs.size(), std::size(rows));
    for (std::size_t i = 0; i < specs.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(specs[i].complexity, static_cast<int>(i) + 1);
        EXPECT_EQ(specs[i].name, rows[i].name);
        EXPECT_EQ(specs[i].ollama_name, rows[i].ollama);
        EXPECT_EQ(specs[i].label, rows[i].label);
        EXPECT_EQ(specs[i].parameters, rows[i].parameters);
        EXPECT_EQ(specs[i].estimated_memory_mb, rows[i].memory);
        EXPECT_EQ(specs[i].recommended_vram_mb, rows[i].vram);
        EXPECT_EQ(specs[i].input_budget_chars, rows[i].budget);
        EXPECT_EQ(specs[i].slug(), rows[i].slug);
        // Four spaces separate the two parts, as in "Qwen3 14B    14B".
        EXPECT_EQ(specs[i].combo_label(), std::string(rows[i].label) + "    " + rows[i].parameters);
        // The patterns are compared as text and not run here. They are the same for every entry,
        // and the first also accepts hyphens, as in "q4-k-m".
        EXPECT_EQ(specs[i].gguf_file_patterns,
                  (std::vector<std::string>{R"((?i).*q4[_-]k[_-]m.*\.gguf$)", R"((?i).*Q4_K_M.*\.gguf$)"}));
    }
}

TEST(SummaryCatalogTest, RepositoriesKeepTheNamedOnesInTheirPlaces) {
    const auto& specs = summary_model_specs();
    using Repos = std::vector<std::string>;
    // Entries 0, 1, 2 and 8 are compared as whole lists, so the order of their repositories counts
    // too.
    EXPECT_EQ(specs[0].gguf_repos,
              (Repos{"tensorblock/Phi-4-mini-instruct-GGUF", "unsloth/Phi-4-mini-instruct-GGUF"}));
    EXPECT_EQ(specs[1].gguf_repos, (Repos{"Qwen/Qwen3-4B-GGUF"}));
    EXPECT_EQ(specs[2].gguf_repos,
              (Repos{"unsloth/gemma-3-4b-it-GGUF", "lmstudio-community/gemma-3-4b-it-GGUF"}));
    EXPECT_EQ(specs[8].gguf_repos, (Repos{"Qwen/Qwen3-14B-GGUF", "lmstudio-community/Qwen3-14B-GGUF"}));
    // Places marked for mirrors: the count and the named repositories' positions are fixed.
    const std::pair<std::size_t, std::vector<std::pair<std::size_t, std::string>>> fixed[] = {
        {3, {{2, "LiteLLMs/Mistral-7B-Instruct-v0.3-GGUF"}}},
        {2, {{1, "lmstudio-community/Meta-Llama-3.1-8B-Instruct-GGUF"}}},
        {3, {{0, "Qwen/Qwen3-8B-GGUF"}, {2, "Antigma/Qwen3-8B-GGUF"}}},
        {3, {{0, "yandex/YandexGPT-5-Lite-8B-instruct-GGUF"}}},
        {3, {{0, "unsloth/gemma-3-12b-it-GGUF"}}},
    };
    // Entries 3 to 7 use rows 0 to 4 of the table above, hence the offset: entry 5, Qwen3 8B, is
    // checked against fixed[2], which wants three repositories with named ones at places 0 and 2.
    for (std::size_t entry = 3; entry < 8; ++entry) {
        const auto& repos = specs[entry].gguf_repos;
        // Has to stop the test on a mismatch, because the next loop indexes repos with places that
        // are valid only for this count.
        ASSERT_EQ(repos.size(), fixed[entry - 3].first) << specs[entry].name;
        for (const auto& [index, name] : fixed[entry - 3].second) EXPECT_EQ(repos[index], name);
        // A set drops duplicates, so equal sizes mean that no repository is listed twice.
        EXPECT_EQ(std::set<std::string>(repos.begin(), repos.end()).size(), repos.size())
            << "repeated mirror";
    }
}

// The title counts from one; in the code these are indexes 1 and 2. Pinned entries name an exact
// file and a fixed revision, the others follow "main" and leave file name, size and checksum
// unset.
TEST(SummaryCatalogTest, OnlyEntriesTwoAndThreeArePinned) {
    const auto& specs = summary_model_specs();
    EXPECT_EQ(specs[1].manual_download_filename, "Qwen3-4B-Q4_K_M.gguf");
    EXPECT_EQ(specs[1].gguf_revision, "a9a60d009fa7ff9606305047c2bf77ac25dbec49");
    // This name contains no Q4_K_M, so the file patterns checked in the first test would not match
    // it.
    EXPECT_EQ(specs[2].manual_download_filename, "gemma-3-4b-it-IQ4_NL.gguf");
    EXPECT_EQ(specs[2].gguf_revision, "5a3566e716d80f709ed7b79817eaf7733d2a1fce");
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (i == 1 || i == 2) continue;
        EXPECT_EQ(specs[i].gguf_revision, "main") << specs[i].name;
        EXPECT_FALSE(specs[i].manual_download_filename) << specs[i].name;
        EXPECT_FALSE(specs[i].gguf_size_bytes) << specs[i].name;
        EXPECT_FALSE(specs[i].gguf_sha256) << specs[i].name;
    }
}

TEST(SummaryCatalogTest, ModelLookupFallsBackToTheDefaultEntry) {
    EXPECT_EQ(summary_model_by_name("gemma3:12b-it-q4_K_M").complexity, 8);
    // Each of these must give the default: an Ollama name instead of a catalogue name, an empty
    // name, a real name behind a leading space, and no name at all.
    for (std::optional<std::string_view> name :
         {std::optional<std::string_view>("qwen3:4b"), std::optional<std::string_view>(""),
          std::optional<std::string_view>(" qwen3:14b-q4_K_M"), std::optional<std::string_view>()}) {
        EXPECT_EQ(summary_model_by_name(name).name, DEFAULT_SUMMARY_MODEL);
    }
}

TEST(SummaryCatalogTest, SlugCollapsesRunsAndTrimsUnderscores) {
    SummaryModelSpec spec;
    // The leading colons and the last one are trimmed, and the space and the double slash each
    // become a single underscore.
    spec.name = "::a b//c:";
    EXPECT_EQ(spec.slug(), "a_b_c");
    // Letters outside ASCII are replaced as well: the first one leaves an underscore that is
    // trimmed, and the second joins the colon in one run, which leaves "n_x".
    spec.name = "ünï:x";
    EXPECT_EQ(spec.slug(), "n_x");
}

TEST(SummaryCatalogTest, ProviderPresets) {
    const auto& presets = summary_api_provider_specs();
    ASSERT_EQ(presets.size(), 5u);
    const char* ids[] = {"openai", "deepseek", "xai", "openrouter", "custom"};
    const char* labels[] = {"OpenAI / ChatGPT", "DeepSeek", "Grok / xAI", "OpenRouter",
                            "Custom OpenAI-compatible"};
    const char* models[] = {"gpt-4o-mini", "deepseek-chat", "grok-3-mini", "openai/gpt-4o-mini",
                            "model-name"};
    // Compared apart from the host. DeepSeek's address is the one without a path.
    const char* paths[] = {"/v1", "", "/v1", "/api/v1", "/v1"};
    const int budgets[] = {64000, 64000, 64000, 64000, 48000};
    for (std::size_t i = 0; i < presets.size(); ++i) {
        EXPECT_EQ(presets[i].provider_id, ids[i]);
        EXPECT_EQ(presets[i].label, labels[i]);
        EXPECT_EQ(presets[i].default_model, models[i]);
        EXPECT_EQ(presets[i].context_budget_chars, budgets[i]);
        const std::string& url = presets[i].base_url;
        ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
        const auto path_start = url.find('/', 8);
        EXPECT_EQ(path_start == std::string::npos ? std::string() : url.substr(path_start), paths[i]) << url;
    }
    EXPECT_NE(presets[4].base_url.find("example"), std::string::npos);
}

TEST(SummaryCatalogTest, ProviderLookupTrimsAndLowerCases) {
    // Absent, empty and unknown ids all end at "openai"; spaces, tabs and capitals around a known
    // id do not matter.
    const std::pair<std::optional<std::string_view>, const char*> cases[] = {
        {"  OpenRouter \t", "openrouter"}, {"DEEPSEEK", "deepseek"}, {"", "openai"},
        {std::nullopt, "openai"},          {"nobody", "openai"},     {"custom", "custom"},
    };
    for (const auto& [id, expected] : cases) {
        EXPECT_EQ(summary_api_provider_by_id(id).provider_id, expected) << (id ? *id : "<absent>");
    }
}

TEST(SummaryCatalogTest, ProfileNormalisation) {
    // An empty address and model are filled in from the preset of the profile's own provider.
    SummaryApiProfile deepseek{"deepseek", "", "", "", 48000};
    const auto normal = deepseek.normalized();
    EXPECT_EQ(normal.base_url, summary_api_provider_by_id("deepseek").base_url);
    EXPECT_EQ(normal.model, "deepseek-chat");

    // Every field needs some repair here: both trailing slashes go, and the budget of 5000 is
    // raised to the lower bound of 8000.
    SummaryApiProfile profile{" XAI ", "  https://h.test/v1//  ", "  m  ", "  key  ", 5000};
    const auto p = profile.normalized();
    EXPECT_EQ(p.provider, "xai");
    EXPECT_EQ(p.base_url, "https://h.test/v1");
    EXPECT_EQ(p.model, "m");
    EXPECT_EQ(p.api_key, "key");
    EXPECT_EQ(p.context_budget_chars, 8000);
    profile.context_budget_chars = 1000000;
    EXPECT_EQ(profile.normalized().context_budget_chars, 240000);
}

TEST(SummaryCatalogTest, DerivedLabelsOfTheDefaultProfile) {
    const auto defaults = summary_api_default_profiles();
    ASSERT_EQ(defaults.size(), 5u);
    EXPECT_EQ(defaults[0].first, "openai");
    const SummaryApiProfile& openai = defaults[0].second;
    EXPECT_EQ(openai.api_key, "");
    EXPECT_EQ(openai.storage_model_name(), "openai:gpt-4o-mini");
    EXPECT_EQ(openai.display_label(), "API \u00b7 OpenAI / ChatGPT \u00b7 gpt-4o-mini");
    // Neither the provider id nor the key is part of the JSON, and the comparison is exact, so an
    // added field fails here.
    EXPECT_EQ(openai.to_json(), (Json{{"base_url", "https://api.openai.com/v1"},
                                      {"model", "gpt-4o-mini"},
                                      {"context_budget_chars", 64000}}));
    SummaryApiProfile with_key = openai;
    with_key.api_key = "sk-secret";
    // The key must stay out even when it is set, not just when it is empty.
    EXPECT_FALSE(with_key.to_json().contains("api_key"));
}

TEST(SummaryCatalogTest, ProfileFromMapping) {
    struct Case {
        const char* provider;
        Json payload;
        std::string base_url, model, key;
        int budget;
    };
    const std::string openai_url = "https://api.openai.com/v1";
    const std::string custom_url = summary_api_provider_by_id("custom").base_url;
    // A budget of 0 counts as not given and yields the preset's 64000, whereas true yields the
    // lower bound of 8000. Numeric strings are parsed, fractions are cut off, and null, false or 0
    // in a text field counts as empty. A payload that is no object acts like an empty one.
    const Case cases[] = {
        {"openai", Json{{"context_budget_chars", 0}}, openai_url, "gpt-4o-mini", "", 64000},
        {"custom", Json::object(), custom_url, "model-name", "", 48000},
        {"openai", Json{{"context_budget_chars", "30000"}}, openai_url, "gpt-4o-mini", "", 30000},
        {"openai", Json{{"context_budget_chars", 30000.9}}, openai_url, "gpt-4o-mini", "", 30000},
        {"openai", Json{{"context_budget_chars", "lots"}}, openai_url, "gpt-4o-mini", "", 64000},
        {"openai", Json{{"context_budget_chars", true}}, openai_url, "gpt-4o-mini", "", 8000},
        {"openai", Json{{"base_url", nullptr}, {"model", false}, {"api_key", 0}}, openai_url, "gpt-4o-mini",
         "", 64000},
        {"openai", Json{{"base_url", "https://x.test/"}, {"model", "gpt-5"}, {"api_key", " sk-1 "}},
         "https://x.test", "gpt-5", "sk-1", 64000},
        {"Nobody", Json{{"model", "m"}}, openai_url, "m", "", 64000},
        {"custom", Json("text"), custom_url, "model-name", "", 48000},
        {"custom", Json::array({1, 2}), custom_url, "model-name", "", 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        const auto profile = summary_api_profile_from_mapping(c.provider, c.payload);
        // The expected id goes through the lookup, because "Nobody" has to come out as "openai".
        EXPECT_EQ(profile.provider, summary_api_provider_by_id(c.provider).provider_id);
        EXPECT_EQ(profile.base_url, c.base_url);
        EXPECT_EQ(profile.model, c.model);
        EXPECT_EQ(profile.api_key, c.key);
        EXPECT_EQ(profile.context_budget_chars, c.budget);
    }
}

TEST(SummaryCatalogTest, ContextTokensClampAndFallBack) {
    // Numbers are held between 6144 and 32768, and what cannot be read as one gives 8192. Booleans
    // do too, unlike in the profile budget. A fraction is cut off as a number, 7000.5 to 7000, but
    // refused as a string. 1e300 and the largest 64-bit value must reach the upper bound without
    // overflowing on the way.
    const std::pair<Json, int> cases[] = {
        {Json(true), 8192},
        {Json(false), 8192},
        {Json(4096), 6144},
        {Json("24000"), 24000},
        {Json(" 24000 "), 24000},
        {Json(40000), 32768},
        {Json(7000.5), 7000},
        {Json(-7000.5), 6144},
        {Json("7000.5"), 8192},
        {Json(nullptr), 8192},
        {Json("abc"), 8192},
        {Json::array({9000}), 8192},
        {Json(std::numeric_limits<double>::infinity()), 8192},
        {Json(std::numeric_limits<double>::quiet_NaN()), 8192},
        {Json(1e300), 32768},
        {Json(18446744073709551615ull), 32768},
    };
    for (const auto& [value, expected] : cases) {
        // JSON has no infinity or NaN, so dump() prints both as null in a failure message.
        EXPECT_EQ(normalize_summary_context_tokens(value), expected) << value.dump();
    }
}

}  // namespace
}  // namespace tindrel::settings
