#include "speakers/community_diarization.h"

namespace tindrel::speakers {

namespace {

// Stand-in until the runtime client exists: what a machine without the runtime reports.
constexpr const char* NOT_INSTALLED =
    "Community-1 runtime is not installed. Run `tindrel --install-community-diarization` after accepting the "
    "model conditions on Hugging Face.";

}  // namespace

CommunityDiarizationResult diarize_with_community(const std::filesystem::path&) {
    throw CommunityDiarizationUnavailable(NOT_INSTALLED);
}

CommunityTurns community_result_to_turns(const CommunityDiarizationResult&, std::span<const std::uint8_t>, double,
                                         const std::string&) {
    throw CommunityDiarizationUnavailable(NOT_INSTALLED);
}

}  // namespace tindrel::speakers
