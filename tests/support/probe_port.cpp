/*
 * Sends one HTTP request over a loopback connection and splits the reply into a status,
 * lower-cased headers and a body, checking Content-Length against the body. Also parses Prometheus
 * text exposition line by line. HELP and TYPE comments create or fill families through declared,
 * and each sample is attached to the family that family_name_of finds. check_families then applies
 * whole-text rules, including the histogram checks, and every broken rule is collected in
 * problems. After parsing, exposition's value, sum and family look samples up.
 */
#include "support/probe_port.h"

#include "support/conversation.h"
#include "support/loopback.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>

namespace test_support {

std::string get_request(const std::string& path)
{
    // The request ends with a blank line and asks the server to close, so read_to_end can see the
    // connection end.
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: kube-probe/1.30\r\nAccept: */*\r\n"
           "Connection: close\r\n\r\n";
}

namespace {

std::string lower(std::string text)
{
    // Each char is cast to unsigned char because tolower on a negative char is undefined.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Status line, header lines and body; what does not read as such is said
// in failure.
void read_answer(const std::string& raw, http_answer& answer)
{
    const auto head_end = raw.find("\r\n\r\n");
    // The "HTTP/1." prefix and a length of at least 12 bytes let substr(9, 3) take the status
    // digits; for example, "HTTP/1.1 200 OK" gives 200.
    if (raw.rfind("HTTP/1.", 0) != 0 || raw.size() < 12 || head_end == std::string::npos) {
        answer.failure = "not an HTTP answer: '" + raw + "'";
        return;
    }
    // Digits that do not parse leave status at 0.
    answer.status = static_cast<int>(std::strtol(raw.substr(9, 3).c_str(), nullptr, 10));
    std::istringstream lines(raw.substr(0, head_end));
    std::string line;
    // This skips the status line, so that only header lines remain.
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // getline splits at '\n', so the '\r' of each CRLF is still there and is removed here.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            answer.failure = "a header line without a colon: '" + line + "'";
            return;
        }
        // Spaces after the colon are skipped, and a header with nothing after its colon gets an
        // empty value. A repeated header name keeps its last value.
        const auto value_start = line.find_first_not_of(' ', colon + 1);
        answer.headers[lower(line.substr(0, colon))] =
            value_start == std::string::npos ? "" : line.substr(value_start);
    }
    // Everything after the first blank line is the body, whatever its length.
    answer.body = raw.substr(head_end + 4);
    const auto length = answer.headers.find("content-length");
    // The lengths are compared as text, so a header of "05" fails for a 5-byte body.
    if (length != answer.headers.end() && std::to_string(answer.body.size()) != length->second) {
        answer.failure = "Content-Length " + length->second + " for a body of " +
                         std::to_string(answer.body.size()) + " bytes";
    }
}

} // namespace

http_answer ask_probe_port(int port, const std::string& request, const std::string& source,
                           std::chrono::milliseconds within)
{
    http_answer answer;
    const int fd = connect_loopback(port, source);
    if (fd < 0) {
        answer.failure = "no connection";
        return answer;
    }
    // The socket is both ends. The conversation closes it once, in its destructor.
    conversation probe(fd, fd);
    probe.send(request);
    // On a timeout, the failure shows what had arrived so far.
    if (!probe.read_to_end(within)) {
        answer.failure = "no end of the answer in time: '" + probe.received() + "'";
        return answer;
    }
    answer.reset = probe.was_reset();
    read_answer(probe.received(), answer);
    // The answer to HEAD says the length of a body it does not carry.
    if (request.rfind("HEAD ", 0) == 0 && answer.failure.rfind("Content-Length", 0) == 0 &&
        answer.body.empty()) {
        // Only a Content-Length mismatch on an empty HEAD body is forgiven; every other failure
        // stays.
        answer.failure.clear();
    }
    return answer;
}

namespace {

bool is_metric_name(const std::string& name)
{
    // A name must not start with a digit and may use only letters, digits, '_' and ':'. For
    // example, "9x" is rejected and "http_requests_total" is accepted.
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) != 0) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == ':';
    });
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool parse_value(const std::string& text, double& value)
{
    // The special values are accepted only in these exact spellings.
    if (text == "+Inf" || text == "-Inf" || text == "NaN") {
        value = text == "NaN" ? NAN : (text[0] == '+' ? INFINITY : -INFINITY);
        return true;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // strtod must consume the whole text. For example, "1e3" gives 1000 and "1x" fails. The empty
    // check is needed because strtod stops at once on "", leaving end at the terminator.
    return !text.empty() && *end == '\0';
}

// name{label="value",...} value [timestamp]; false with why in problem.
bool parse_sample(const std::string& line, metric_sample& sample, std::string& problem)
{
    std::size_t at = 0;
    // The name runs to the first '{' or space.
    while (at < line.size() && line[at] != '{' && line[at] != ' ') {
        ++at;
    }
    sample.name = line.substr(0, at);
    if (!is_metric_name(sample.name)) {
        problem = "not a metric name: '" + sample.name + "'";
        return false;
    }
    if (at < line.size() && line[at] == '{') {
        ++at;
        while (at < line.size() && line[at] != '}') {
            // The label name is the text from at up to the next '=', which must be followed by an
            // opening quote.
            const auto equals = line.find('=', at);
            if (equals == std::string::npos || equals + 1 >= line.size() ||
                line[equals + 1] != '"') {
                problem = "a label without a quoted value: '" + line + "'";
                return false;
            }
            const std::string label = line.substr(at, equals - at);
            std::string value;
            std::size_t cursor = equals + 2;
            for (; cursor < line.size() && line[cursor] != '"'; ++cursor) {
                if (line[cursor] == '\\' && cursor + 1 < line.size()) {
                    ++cursor;
                    value += line[cursor] == 'n' ? '\n' : line[cursor];
                } else {
                    value += line[cursor];
                }
            }
            // Reaching the end of the line means the value has no closing quote. Label names
            // starting with "__" and repeated label names are rejected.
            if (cursor >= line.size() || !is_metric_name(label) || label.rfind("__", 0) == 0 ||
                sample.labels.contains(label)) {
                problem = "a label that is not well formed: '" + line + "'";
                return false;
            }
            sample.labels[label] = value;
            // This steps past the closing quote and one optional comma; for example, {a="1",b="2"}
            // reads a, then b.
            at = cursor + 1;
            if (at < line.size() && line[at] == ',') {
                ++at;
            }
        }
        // The line ended before '}'.
        if (at >= line.size()) {
            problem = "labels that do not end: '" + line + "'";
            return false;
        }
        ++at;
    }
    std::istringstream rest(line.substr(at));
    std::string value_text;
    std::string timestamp;
    std::string extra;
    // After the labels come a value and an optional timestamp; the timestamp is read but neither
    // checked nor kept. A third word makes the line fail.
    rest >> value_text >> timestamp >> extra;
    if (!parse_value(value_text, sample.value) || !extra.empty()) {
        problem = "not a value: '" + line + "'";
        return false;
    }
    return true;
}

// The name of the family a sample belongs to: its own, or that of a
// histogram or a summary that it is a part of; empty when none is declared.
std::string family_name_of(const exposition& text, const std::string& name)
{
    // An exact family name wins over any suffix.
    if (text.family(name) != nullptr) {
        return name;
    }
    // For example, "req_seconds_bucket" belongs to "req_seconds" when that family is a histogram.
    // A summary claims "_sum" and "_count" but never "_bucket".
    for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
        if (!ends_with(name, suffix)) {
            continue;
        }
        std::string base = name.substr(0, name.size() - suffix.size());
        const metric_family* family = text.family(base);
        if (family != nullptr &&
            (family->type == "histogram" || (family->type == "summary" && suffix != "_bucket"))) {
            return base;
        }
    }
    return "";
}

// Finds the family of that name, or appends an empty one. The returned reference stays valid only
// until another family is appended.
metric_family& declared(exposition& text, const std::string& name)
{
    for (auto& family : text.families) {
        if (family.name == name) {
            return family;
        }
    }
    text.families.push_back({name, "", "", {}});
    return text.families.back();
}

// A "# HELP" or "# TYPE" line; other comments are left alone.
void read_comment(exposition& text, const std::string& line)
{
    // This drops the '#' and reads the keyword and the metric name, as in "# HELP name text".
    std::istringstream words(line.substr(1));
    std::string keyword;
    std::string name;
    words >> keyword >> name;
    if (keyword != "HELP" && keyword != "TYPE") {
        return;
    }
    if (!is_metric_name(name)) {
        text.problems.push_back("a " + keyword + " line without a metric name: '" + line + "'");
        return;
    }
    metric_family& family = declared(text, name);
    std::string rest;
    std::getline(words, rest);
    // The rest of the line, with its leading spaces removed, is the help text or the type.
    rest.erase(0, rest.find_first_not_of(' '));
    std::string& field = keyword == "HELP" ? family.help : family.type;
    // A repeated HELP or TYPE is reported, and the later line's value replaces the earlier one.
    if (!field.empty()) {
        text.problems.push_back(keyword + " twice for " + name);
    }
    if (!family.samples.empty()) {
        text.problems.push_back(keyword + " of " + name + " after its samples");
    }
    // An empty HELP is stored as one space, so that an empty help field keeps meaning that no HELP
    // line came, which check_families relies on.
    field = rest.empty() && keyword == "HELP" ? " " : rest;
    const std::set<std::string> types = {"counter", "gauge", "histogram", "summary", "untyped"};
    if (keyword == "TYPE" && !types.contains(rest)) {
        text.problems.push_back("an unknown type for " + name + ": '" + rest + "'");
    }
}

// The labels of a bucket but its le: which series it belongs to.
std::string series_of(const metric_sample& sample)
{
    // The std::map iterates in sorted label order, so the same labels give the same key however
    // they were written. Leaving out le puts a series' buckets under one key; for example,
    // {method="get",le="0.5"} gives "method=get,".
    std::string key;
    for (const auto& [label, value] : sample.labels) {
        if (label != "le") {
            key.append(label).append("=").append(value).append(",");
        }
    }
    return key;
}

void check_histogram(exposition& text, const metric_family& family)
{
    // Pointers into family.samples stay valid because the family is not changed here.
    std::map<std::string, std::vector<const metric_sample*>> buckets;
    std::map<std::string, double> counts;
    std::set<std::string> sums;
    for (const auto& sample : family.samples) {
        if (sample.name == family.name + "_bucket") {
            buckets[series_of(sample)].push_back(&sample);
        } else if (sample.name == family.name + "_count") {
            counts[series_of(sample)] = sample.value;
        } else if (sample.name == family.name + "_sum") {
            sums.insert(series_of(sample));
        } else {
            text.problems.push_back("a sample of histogram " + family.name +
                                    " that is none of "
                                    "its parts: " +
                                    sample.name);
        }
    }
    if (buckets.empty()) {
        text.problems.push_back("histogram " + family.name + " has no bucket");
    }
    for (const auto& [series, list] : buckets) {
        // Starting at minus infinity lets the first bound pass; any later bound that is not above
        // the previous one is reported.
        double last_bound = -std::numeric_limits<double>::infinity();
        double last_count = 0;
        for (const metric_sample* bucket : list) {
            double bound = 0;
            const auto le = bucket->labels.find("le");
            if (le == bucket->labels.end() || !parse_value(le->second, bound)) {
                text.problems.push_back("a bucket of " + family.name + " without a number as le");
                // A bucket without a numeric le is skipped and does not move last_bound or
                // last_count.
                continue;
            }
            if (bound <= last_bound) {
                text.problems.push_back("buckets of " + family.name + " not in increasing le");
            }
            if (bucket->value < last_count) {
                text.problems.push_back("buckets of " + family.name + " not cumulative");
            }
            last_bound = bound;
            last_count = bucket->value;
        }
        // The last bound must be +Inf, meaning infinite and not negative.
        if (!std::isinf(last_bound) || last_bound < 0) {
            text.problems.push_back("the last bucket of " + family.name + " is not +Inf");
        }
        // The last bucket's count must equal the series' _count. A missing _count also fails here.
        if (!counts.contains(series) || counts[series] != last_count) {
            text.problems.push_back("the +Inf bucket of " + family.name + " is not its _count");
        }
        if (!sums.contains(series)) {
            text.problems.push_back("histogram " + family.name + " has no _sum");
        }
    }
}

void check_families(exposition& text)
{
    for (const auto& family : text.families) {
        if (family.help.empty()) {
            text.problems.push_back(family.name + " has no HELP");
        }
        if (family.type.empty()) {
            text.problems.push_back(family.name + " has no TYPE");
        }
        if (family.type == "counter" && !ends_with(family.name, "_total")) {
            text.problems.push_back("counter " + family.name + " does not end in _total");
        }
        // The unit is matched as a substring anywhere in the name; for example,
        // "request_milliseconds" is reported.
        for (const char* unit : {"_milliseconds", "_microseconds", "_minutes", "_hours", "_ms"}) {
            if (family.name.find(unit) != std::string::npos) {
                text.problems.push_back(family.name + " is not in base units");
            }
        }
        if (family.type == "histogram") {
            check_histogram(text, family);
        }
    }
}

} // namespace

exposition parse_exposition(const std::string& text)
{
    exposition result;
    // Non-empty text must end with a newline.
    if (!text.empty() && text.back() != '\n') {
        result.problems.push_back("the last line does not end");
    }
    std::istringstream lines(text);
    std::string current;
    // done holds the families whose run of samples has ended, and current is the family of the
    // latest sample.
    std::set<std::string> done;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            continue;
        }
        if (line[0] == '#') {
            read_comment(result, line);
            continue;
        }
        metric_sample sample;
        std::string problem;
        if (!parse_sample(line, sample, problem)) {
            result.problems.push_back(problem);
            continue;
        }
        const std::string name = family_name_of(result, sample.name);
        // A sample with no declared family is reported and dropped.
        if (name.empty()) {
            result.problems.push_back("a sample before the HELP and TYPE of its family: " +
                                      sample.name);
            continue;
        }
        metric_family* family = &declared(result, name);
        // A family declared by only one of HELP or TYPE keeps the sample but is reported.
        if (family->type.empty() || family->help.empty()) {
            result.problems.push_back("a sample before the HELP and TYPE of its family: " +
                                      sample.name);
        }
        // For example, families a, b and then a again report "the samples of a are apart" at the
        // second a.
        if (family->name != current) {
            if (done.contains(family->name)) {
                result.problems.push_back("the samples of " + family->name + " are apart");
            }
            if (!current.empty()) {
                done.insert(current);
            }
            current = family->name;
        }
        family->samples.push_back(sample);
    }
    check_families(result);
    return result;
}

// A linear search returns the first family with that name, or null.
const metric_family* exposition::family(const std::string& name) const
{
    for (const auto& entry : families) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

// Returns the first sample, in family and line order, whose labels include every given pair; the
// sample may carry extra labels. A real value of -1 cannot be told apart from none.
double exposition::value(const std::string& name,
                         const std::map<std::string, std::string>& labels) const
{
    for (const auto& entry : families) {
        for (const auto& sample : entry.samples) {
            if (sample.name != name) {
                continue;
            }
            const bool holds = std::all_of(labels.begin(), labels.end(), [&](const auto& label) {
                const auto found = sample.labels.find(label.first);
                return found != sample.labels.end() && found->second == label.second;
            });
            if (holds) {
                return sample.value;
            }
        }
    }
    return -1;
}

// Adds the samples of exactly that name across all label sets; the result is 0 when there are
// none.
double exposition::sum(const std::string& name) const
{
    double total = 0;
    for (const auto& entry : families) {
        for (const auto& sample : entry.samples) {
            total += sample.name == name ? sample.value : 0;
        }
    }
    return total;
}

} // namespace test_support
