/*
 * Checks the normalisation rules of the settings records on values built in memory, with no
 * settings file or credential store involved. Most tests pair raw input with the exact result
 * expected from normalized() or from a free normalising function, often as tables walked in a
 * loop. Out-of-range numbers are clamped or dropped, and unknown words give way to a default. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "settings/settings_records.h"

namespace tindrel::settings {
namespace {

// Four records must come through unchanged as a whole. The chat export and summary records are
// checked by field instead, because their optional list and profile map must hold concrete values
// after normalising.
TEST(SettingsRecordsTest, DefaultsAreAlreadyNormal) {
    EXPECT_EQ(TranscriptionSettings{}.normalized(), TranscriptionSettings{});
    EXPECT_EQ(ModelDownloadSettings{}.normalized(), ModelDownloadSettings{});
    EXPECT_EQ(UiSettings{}.normalized(), UiSettings{});
    EXPECT_EQ(ProcessingSettings{}.normalized(), ProcessingSettings{});
    const auto chat = ChatExportSettings{}.normalized();
    EXPECT_EQ(chat.export_formats, (std::vector<std::string>{"txt"}));
    const auto summary = SummarySettings{}.normalized();
    // Stops the test here if the map is absent, since the next line dereferences it.
    ASSERT_TRUE(summary.api_profiles);
    EXPECT_EQ(*summary.api_profiles, summary_api_default_profiles());
    EXPECT_EQ(summary.model_name, "auto");
}

// Words must match exactly, so "Tiny" falls back to "parakeet" and "gpu" to "auto". The fourth
// value survives only beside "cuda" and from zero upwards: 1 beside "cpu" and -1 beside "cuda"
// both become absent. A worker limit below one becomes absent, and one that is too high is cut to
// the machine's limit.
TEST(SettingsRecordsTest, TranscriptionNormalisation) {
    struct Case {
        TranscriptionSettings in;
        TranscriptionSettings out;
    };
    // Read at run time so the expected rows fit the machine running the test. With a limit of 8,
    // the 64 below becomes 8 and cpus + 1, which is 9, also becomes 8.
    const int cpus = cpu_worker_limit();
    const Case cases[] = {
        {{"Tiny", "parakeet", "gpu", 3, 0, "Legacy"},
         {"parakeet", "turbo", "auto", std::nullopt, std::nullopt, "community"}},
        {{"tiny", "small", "cpu", 1, 1, "legacy"}, {"tiny", "small", "cpu", std::nullopt, 1, "legacy"}},
        {{"large", "large", "cuda", 0, 64, "community"},
         {"large", "large", "cuda", 0, std::min(64, cpus), "community"}},
        {{"medium", "turbo", "cuda", -1, -2, ""},
         {"medium", "turbo", "cuda", std::nullopt, std::nullopt, "community"}},
        {{"parakeet", " turbo", "metal", 2, cpus + 1, "community"},
         {"parakeet", "turbo", "metal", std::nullopt, cpus, "community"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.model_size + "/" + c.in.device_mode);
        EXPECT_EQ(c.in.normalized(), c.out);
    }
}

// Worker limits are capped at this value, so a result of zero would leave no usable positive
// limit.
TEST(SettingsRecordsTest, CpuWorkerLimitIsAtLeastOne) {
    EXPECT_GE(cpu_worker_limit(), 1);
}

TEST(SettingsRecordsTest, SmallRecordsNormalisation) {
    EXPECT_EQ((ModelDownloadSettings{"proxy", "stable"}.normalized()),
              (ModelDownloadSettings{"proxy", "stable"}));
    EXPECT_EQ((ModelDownloadSettings{"Proxy", "fast"}.normalized()),
              (ModelDownloadSettings{"auto", "maximum"}));
    // The width is clamped to 300 through 2000, so 120 rises to 300 and 5000 drops to 2000, while
    // 450 stays.
    EXPECT_EQ((UiSettings{120, "blue", "de"}.normalized()), (UiSettings{300, "blue", "de"}));
    EXPECT_EQ((UiSettings{5000, "pink", "ru_RU"}.normalized()), (UiSettings{2000, "system", "system"}));
    EXPECT_EQ((UiSettings{450, "black", "pt"}.normalized()), (UiSettings{450, "black", "pt"}));
    EXPECT_EQ(ProcessingSettings{"cloud"}.normalized().location, "cloud");
    EXPECT_EQ(ProcessingSettings{"Cloud"}.normalized().location, "local");
}

// Unknown and repeated formats are dropped and the rest keep their first-seen order. If nothing is
// left, or the list is absent, the single format fills it, or "txt" when that is unknown too.
TEST(SettingsRecordsTest, ExportFormatListRule) {
    using List = std::vector<std::string>;
    struct Case {
        std::string format;
        std::optional<List> formats;
        List out;
    };
    // In the first row the second "md" and "exe" go, leaving "md", "pdf". The single format then
    // changes from "pdf" to "md", because it follows the front of the list.
    const Case cases[] = {
        {"pdf", List{"md", "pdf", "md", "exe"}, {"md", "pdf"}},
        {"pdf", List{}, {"pdf"}},
        {"pdf", std::nullopt, {"pdf"}},
        {"exe", std::nullopt, {"txt"}},
        {"exe", List{"exe", "PDF"}, {"txt"}},
        {"docx", List{"exe"}, {"docx"}},
        {"txt", List{"html", "csv", "docx", "csv"}, {"html", "csv", "docx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        ChatExportSettings chat;
        chat.export_format = c.format;
        chat.export_formats = c.formats;
        chat.time_format = "unix";
        chat.speaker_mode = "name_source";
        const auto normal = chat.normalized();
        EXPECT_EQ(normal.export_formats, c.out);
        EXPECT_EQ(normal.export_format, c.out.front());
        EXPECT_EQ(normal.time_format, "unix");
        EXPECT_EQ(normal.speaker_mode, "name_source");

        // The same rows run through the summary export record, so a change to the list rule in
        // only one of the two records fails here.
        const auto summary = SummaryExportSettings{c.format, c.formats}.normalized();
        EXPECT_EQ(summary.export_formats, c.out);
        EXPECT_EQ(summary.export_format, c.out.front());
    }
    ChatExportSettings bad;
    bad.time_format = "ISO";
    bad.speaker_mode = "both";
    EXPECT_EQ(bad.normalized().time_format, "iso");
    EXPECT_EQ(bad.normalized().speaker_mode, "name");
}

// Surrounding whitespace is removed before matching, and case counts: "none" and blank text mean
// "auto", but "None" is treated as an unknown model and gets the fixed fallback model.
TEST(SettingsRecordsTest, SummaryModelNameRule) {
    const std::pair<const char*, const char*> cases[] = {
        {"none", "auto"},
        {"  ", "auto"},
        {" auto ", "auto"},
        {"None", "qwen3:4b-instruct-2507-q4_K_M"},
        {"unknown-model", "qwen3:4b-instruct-2507-q4_K_M"},
        {" gemma3:12b-it-q4_K_M\t", "gemma3:12b-it-q4_K_M"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_summary_model_name(in), out) << in;
}

// The ending is compared without regard to case, yet the path keeps its own spelling after
// trimming. Only the final name counts, and it needs something before the ending, so "/m/.gguf"
// and "/m.gguf/model" are both rejected.
TEST(SettingsRecordsTest, LocalModelFileRule) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {"   ", std::nullopt},
        {"  /m/Model.GGUF  ", "/m/Model.GGUF"},
        {"/m/model.gguf", "/m/model.gguf"},
        {"/m/model.bin", std::nullopt},
        {"/m/.gguf", std::nullopt},
        {".gguf", std::nullopt},
        {"/m/model.gguf.part", std::nullopt},
        {"/m.gguf/model", std::nullopt},
        {"model.gGuF", "model.gGuF"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_local_gguf_path(in), out) << in.value_or("<absent>");
}

// The provider is trimmed and lowercased before matching, unlike the backend, where "API" falls
// back to "auto". Context tokens are clamped to 6144 through 32768. Unread key names must pass
// through untouched.
TEST(SettingsRecordsTest, SummaryNormalisation) {
    SummarySettings s;
    s.backend = "API";
    s.device_mode = "cpu";
    s.device_index = 1;
    s.api_provider = "  DeepSeek ";
    s.context_tokens = 100000;
    s.unread_api_keys = {"xai"};
    const auto n = s.normalized();
    EXPECT_EQ(n.backend, "auto");
    EXPECT_EQ(n.device_index, std::nullopt);
    EXPECT_EQ(n.api_provider, "deepseek");
    EXPECT_EQ(n.context_tokens, 32768);
    EXPECT_EQ(n.unread_api_keys, std::set<std::string>{"xai"});

    s.backend = "ollama";
    s.device_mode = "cuda";
    // Zero is a valid device index and must not be mistaken for an absent one.
    s.device_index = 0;
    s.api_provider = "nobody";
    s.context_tokens = 10;
    const auto m = s.normalized();
    EXPECT_EQ(m.backend, "ollama");
    EXPECT_EQ(m.device_index, 0);
    EXPECT_EQ(m.api_provider, "openai");
    EXPECT_EQ(m.context_tokens, 6144);
}

// The result has the same five presets in a fixed order, whatever the map held. "OpenAI" matches
// its preset despite the capitals, and as it comes after "unknown", its model "second" must fill
// the first slot.
TEST(SettingsRecordsTest, ProfileRuleKeepsFivePresetsLaterKeysWin) {
    SummarySettings s;
    s.api_profiles = SummaryApiProfileMap{
        {"unknown", SummaryApiProfile{"unknown", "", "first", "", 48000}},
        {"OpenAI", SummaryApiProfile{"openai", "", "second", "", 48000}},
        {"custom", SummaryApiProfile{"deepseek", "https://my.test/", "", " k ", 100}},
    };
    const auto n = s.normalized();
    // The indexed reads below need all five entries, so a wrong size ends the test here.
    ASSERT_EQ(n.api_profiles->size(), 5u);
    const char* order[] = {"openai", "deepseek", "xai", "openrouter", "custom"};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*n.api_profiles)[i].first, order[i]);
    EXPECT_EQ((*n.api_profiles)[0].second.model, "second");
    const auto& custom = (*n.api_profiles)[4].second;
    EXPECT_EQ(custom.provider, "custom");  // the map's key decides the provider
    EXPECT_EQ(custom.base_url, "https://my.test");
    EXPECT_EQ(custom.model, "model-name");
    EXPECT_EQ(custom.api_key, "k");
    EXPECT_EQ(custom.context_budget_chars, 8000);
    // A preset the map did not mention is filled in from the defaults.
    EXPECT_EQ((*n.api_profiles)[1].second, summary_api_default_profiles()[1].second);
}

// Called on records that were not normalised first: with no map, the provider's default profile is
// returned, and with one, the stored profile comes back with its key and budget intact.
TEST(SettingsRecordsTest, ActiveProfile) {
    SummarySettings s;
    s.api_provider = "custom";
    EXPECT_EQ(s.active_api_profile(), summary_api_default_profiles()[4].second);
    s.api_profiles =
        SummaryApiProfileMap{{"custom", SummaryApiProfile{"custom", "https://c.test", "m", "key", 9000}}};
    EXPECT_EQ(s.active_api_profile(), (SummaryApiProfile{"custom", "https://c.test", "m", "key", 9000}));
}

}  // namespace
}  // namespace tindrel::settings
