#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.h"

namespace tindrel::core {

// The shipped bundle of trusted root certificates (PEM), below the resource root: a packaged
// start-up names it in SSL_CERT_FILE, and the self-test checks the file the TLS stack then uses.
inline constexpr std::string_view SHIPPED_CA_BUNDLE = "certs/cacert.pem";

// True in a packaged build (one installed with its resources beside the program). Fixed when the
// program is built, never read from the environment.
bool is_frozen();

// Where shipped resources live: the folder of the running executable (symbolic links resolved) in
// a packaged build, the program's own source folder in a run from a source tree.
std::filesystem::path bundle_root();

// bundle_root() joined with the given names: resource_path({"assets", "tindrel.png"}).
std::filesystem::path resource_path(std::initializer_list<std::string_view> parts);

// The shipped application icon, else the one in the source folder (returned even when missing).
std::filesystem::path app_icon_path();

// The folder of the running executable, symbolic links resolved (empty when it cannot be read).
std::filesystem::path executable_dir();

// An outside program: the resource root's "bin", its "resources/bin", the "bin" beside the
// executable (first regular file of that name wins), then the executable search path. Absent when
// found nowhere. `name` is a bare program name (".exe" is appended on Windows).
std::optional<std::filesystem::path> bundled_tool_path(const std::string& name);

// Everything bundled_tool_path() depends on, so the search can run against any folders.
struct ToolSearchInputs {
    Platform platform = Platform::linux_like;
    std::filesystem::path resource_root;
    std::filesystem::path executable_dir;
    std::string search_path;  // the PATH variable's value
};

std::optional<std::filesystem::path> find_tool(const std::string& name, const ToolSearchInputs& inputs);

// This system's search inputs with the given resource root: this platform, the running
// executable's folder and the PATH variable as it is now.
ToolSearchInputs system_tool_search_inputs(const std::filesystem::path& resource_root);

}  // namespace tindrel::core
