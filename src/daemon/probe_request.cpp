#include "probe_request.h"

#include <algorithm>
#include <string_view>

namespace {

// The first count characters of text (all of it when shorter), and what
// follows the first from of them: substr without its exception, which
// would bring in the C++ library.
std::string_view first(std::string_view text, std::size_t count)
{
    return {text.data(), count < text.size() ? count : text.size()};
}

std::string_view after(std::string_view text, std::size_t from)
{
    return from < text.size() ? std::string_view(text.data() + from, text.size() - from)
                              : std::string_view();
}

// A character of a method or a header's name (a token).
bool is_token_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, is_token_char);
}

// A path in origin form: a slash, then visible characters alone.
bool is_origin_target(std::string_view target)
{
    return !target.empty() && target.front() == '/' &&
           std::ranges::all_of(target, [](char c) { return c > ' ' && c != '\x7f'; });
}

probe_path path_of(std::string_view target)
{
    // A query (a scraper's parameters, say) changes nothing.
    target = first(target, target.find('?'));
    if (target == "/live") {
        return probe_path::live;
    }
    if (target == "/ready") {
        return probe_path::ready;
    }
    if (target == "/metrics") {
        return probe_path::metrics;
    }
    return probe_path::other;
}

// "METHOD SP TARGET SP HTTP/1.x"; false when the line is not that.
bool read_request_line(std::string_view line, probe_request& request)
{
    const std::size_t first_space = line.find(' ');
    const std::size_t second_space =
        first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
    if (second_space == std::string_view::npos) {
        return false;
    }
    const std::string_view method = first(line, first_space);
    const std::string_view target =
        first(after(line, first_space + 1), second_space - first_space - 1);
    const std::string_view version = after(line, second_space + 1);
    if (!is_token(method) || !is_origin_target(target) ||
        (version != "HTTP/1.0" && version != "HTTP/1.1")) {
        return false;
    }
    request.head_only = method == "HEAD";
    request.method_allowed = method == "GET" || request.head_only;
    request.path = path_of(target);
    return true;
}

// "Name: value": a token, a colon, then no control character but a tab.
bool is_header_line(std::string_view line)
{
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(first(line, colon))) {
        return false;
    }
    return std::ranges::all_of(after(line, colon + 1),
                               [](char c) { return (c >= ' ' || c == '\t') && c != '\x7f'; });
}

} // namespace

probe_request parse_probe_request(const char* bytes, std::size_t size, std::size_t bound)
{
    probe_request request;
    std::string_view rest(bytes, size < bound ? size : bound);
    bool request_line_read = false;
    for (;;) {
        const std::size_t line_end = rest.find('\n');
        if (line_end == std::string_view::npos) {
            // Not ended within the bound: too long to be a probe's.
            request.state = size >= bound ? request_state::malformed : request_state::incomplete;
            return request;
        }
        std::string_view line = first(rest, line_end);
        rest.remove_prefix(line_end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!request_line_read) {
            // Empty lines before the request line are skipped, as servers
            // are asked to.
            if (line.empty()) {
                continue;
            }
            if (!read_request_line(line, request)) {
                request.state = request_state::malformed;
                return request;
            }
            request_line_read = true;
        } else if (line.empty()) {
            request.state = request_state::complete;
            return request;
        } else if (!is_header_line(line)) {
            request.state = request_state::malformed;
            return request;
        }
    }
}
