#include <string>

#include "core/http/http_client.h"
#include "core/text.h"

namespace tindrel::core::http {

namespace {

// The standard phrases, so an error names a status the same way whatever the server wrote.
std::string_view standard_reason(long status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

}  // namespace

void raise_for_status(const HttpResponse& response) {
    if (response.status < 400) return;
    std::string reason(standard_reason(response.status));
    if (reason.empty()) reason = repair_utf8(strip_blanks(response.reason));
    std::string message = "HTTP " + std::to_string(response.status);
    if (!reason.empty()) message += " " + reason;
    message += " for " + url_for_message(response.url);
    throw HttpStatusError(response.status, message);
}

}  // namespace tindrel::core::http
