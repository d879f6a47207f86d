#pragma once

// Reading the JSON that the summary services answer with: whole bodies, streamed lines, the
// "error" member of a line, and the body of an answer with an error status.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/http/http_client.h"

namespace tindrel::summaries::internal {

// The body as JSON; an empty (or blank) body is an empty object. Not JSON: std::runtime_error
// with the JSON reader's text.
nlohmann::ordered_json parse_json_object_text(std::string_view body);
// One streamed line as JSON; not JSON: std::runtime_error with the JSON reader's text.
nlohmann::ordered_json parse_json_line(std::string_view line);
// The text of a line's "error" member when it has one (a text as it is, any other value as JSON).
std::optional<std::string> stream_error(const nlohmann::ordered_json& item);

// Collects the body of an answer whose status is 400 or above, up to 1 MiB. A body that goes on
// past that is not read further: add() throws Full, which the reader catches to end the transfer
// and give the message of what it holds.
class ErrorBody {
public:
    struct Full {};

    // Called with the answer's head: true (the body is read either way).
    bool expect(const core::http::HttpResponse& head);
    bool active() const { return status_ >= 400; }
    long status() const { return status_; }
    // Throws Full once the bound is reached.
    void add(std::string_view piece);
    const std::string& text() const { return body_; }
    // The body's "error" text when it is JSON with one, else `prefix` + "HTTP <status>".
    std::string message(std::string_view prefix) const;

private:
    long status_ = 0;
    std::string body_;
};

}  // namespace tindrel::summaries::internal
