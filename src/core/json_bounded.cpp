/*
 * Lets nlohmann's parser call back at each opening bracket and throws out of the parse at the
 * first one too deep, so nothing below it is read.
 */
#include "core/json_bounded.h"

namespace tindrel::core {

namespace {

struct TooDeep {};

}  // namespace

std::optional<nlohmann::json> parse_json_bounded(std::string_view text, int max_depth) {
    const nlohmann::json::parser_callback_t bound =
        [max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            // With max_depth 2, "[[1]]" opens at depths 0 and 1 and passes; "[[[1]]]" is stopped
            // at depth 2.
            const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                               event == nlohmann::json::parse_event_t::array_start;
            // The callback sees the depth outside the value that opens.
            if (opens && depth >= max_depth) throw TooDeep{};
            return true;
        };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), bound);
    } catch (const TooDeep&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace tindrel::core
