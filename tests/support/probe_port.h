// Test support: the daemon's probe port as a kubelet and a scraper use it
// (one HTTP request per connection), and the Prometheus text format that
// its /metrics answers in, read back and checked against the format's rules.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct http_answer {
    // Why there is no whole answer; empty when there is one.
    std::string failure;
    int status = 0;
    // The header lines, by their names in lower case.
    std::map<std::string, std::string> headers;
    std::string body;
    // The connection ended in a reset rather than in order.
    bool reset = false;
};

// "GET path HTTP/1.1", with the header lines that a kubelet sends.
std::string get_request(const std::string& path);

// Sends request (whole, then nothing) to port on 127.0.0.1 from source
// (127.0.0.1 when empty), and reads the answer to the end of the connection.
http_answer ask_probe_port(int port, const std::string& request, const std::string& source = "",
                           std::chrono::milliseconds within = std::chrono::seconds(10));

// One sample: its name, its labels as written ("" without), and its value.
struct metric_sample {
    std::string name;
    std::map<std::string, std::string> labels;
    double value = 0;
};

struct metric_family {
    std::string name;
    std::string type;
    std::string help;
    std::vector<metric_sample> samples;
};

struct exposition {
    std::vector<metric_family> families;
    // Every rule of the format that the text breaks, one line each; empty
    // when it keeps them all.
    std::vector<std::string> problems;

    // The value of the sample of that name whose labels hold these; -1 when
    // there is none.
    double value(const std::string& name,
                 const std::map<std::string, std::string>& labels = {}) const;
    // The sum of the samples of that name.
    double sum(const std::string& name) const;
    const metric_family* family(const std::string& name) const;
};

// Reads the text format 0.0.4 and checks it: every family has one HELP and
// one TYPE line before its samples, which come together; names and label
// values are well formed; counters end in _total; a histogram's buckets
// come in increasing le, end with +Inf, are cumulative, and +Inf equals
// _count, beside a _sum.
exposition parse_exposition(const std::string& text);

} // namespace test_support
