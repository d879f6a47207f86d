/*
 * Parses JSON answers and draws an error text from them. ErrorBody is told the status by expect(),
 * gathers the body through add(), and in message() runs it through the same parser and
 * stream_error() as the other answers.
 */
#include "summaries/internal/streamed_json.h"

#include <stdexcept>

#include "core/text.h"

namespace tindrel::summaries::internal {

namespace {

constexpr std::size_t MAX_ERROR_BODY_BYTES = 1024 * 1024;

}  // namespace

nlohmann::ordered_json parse_json_object_text(std::string_view body) {
    if (core::strip_blanks(body).empty()) return nlohmann::ordered_json::object();
    return parse_json_line(body);
}

nlohmann::ordered_json parse_json_line(std::string_view line) {
    try {
        return nlohmann::ordered_json::parse(line);
    } catch (const nlohmann::json::exception& error) {
        // Callers need to catch only a standard exception, not the JSON library's own.
        throw std::runtime_error(error.what());
    }
}

std::optional<std::string> stream_error(const nlohmann::ordered_json& item) {
    if (!item.is_object()) return std::nullopt;
    const auto error = item.find("error");
    if (error == item.end() || error->is_null()) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    return error->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ErrorBody::expect(const core::http::HttpResponse& head) {
    status_ = head.status;
    return true;
}

void ErrorBody::add(std::string_view piece) {
    // The stored size never passes the limit, so the subtraction cannot wrap. With 6 bytes of
    // room, a piece of 10 adds 6 and then Full is thrown; reaching the limit exactly throws too.
    body_.append(piece.substr(0, MAX_ERROR_BODY_BYTES - body_.size()));
    if (body_.size() >= MAX_ERROR_BODY_BYTES) throw Full{};
}

std::string ErrorBody::message(std::string_view prefix) const {
    try {
        const auto error = stream_error(parse_json_object_text(body_));
        // JSON without an error text falls through to the status line, as does a body that does
        // not parse.
        if (error && !error->empty()) return *error;
    } catch (const std::exception&) {
        // Not JSON: the status says it.
    }
    return std::string(prefix) + "HTTP " + std::to_string(status_);
}

}  // namespace tindrel::summaries::internal
