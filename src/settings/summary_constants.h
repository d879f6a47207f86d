#pragma once

// Fixed values of the summaries that the settings and the model catalogue need without starting
// any summary machinery.

#include <array>
#include <string_view>

namespace tindrel::settings {

// Summary backends. "auto" is resolved to the built-in model when a summary is prepared.
inline constexpr std::string_view SUMMARY_BACKEND_AUTO = "auto";
inline constexpr std::string_view SUMMARY_BACKEND_API = "api";
inline constexpr std::string_view SUMMARY_BACKEND_BUILTIN_GGUF = "builtin_gguf";
inline constexpr std::string_view SUMMARY_BACKEND_OLLAMA = "ollama";
// The only values the "summary_backend" setting keeps.
inline constexpr std::array<std::string_view, 4> SUMMARY_BACKENDS{
    SUMMARY_BACKEND_AUTO, SUMMARY_BACKEND_API, SUMMARY_BACKEND_BUILTIN_GGUF, SUMMARY_BACKEND_OLLAMA};

// A model is recommended when a summary is prepared.
inline constexpr std::string_view SUMMARY_MODEL_AUTO = "auto";
inline constexpr std::string_view DEFAULT_SUMMARY_MODEL = "qwen3:4b-instruct-2507-q4_K_M";
inline constexpr std::string_view DEFAULT_SUMMARY_API_PROVIDER = "openai";

// Context size in tokens of the local summary model: default, lowest and highest.
inline constexpr int SUMMARY_CONTEXT_TOKENS = 8192;
inline constexpr int SUMMARY_MIN_CONTEXT_TOKENS = 6144;
inline constexpr int SUMMARY_MAX_CONTEXT_TOKENS = 32768;

static_assert(SUMMARY_MIN_CONTEXT_TOKENS <= SUMMARY_CONTEXT_TOKENS &&
              SUMMARY_CONTEXT_TOKENS <= SUMMARY_MAX_CONTEXT_TOKENS);

}  // namespace tindrel::settings
