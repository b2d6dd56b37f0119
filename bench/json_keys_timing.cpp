// Parse time of the strict JSON reader on 2 MiB objects: one of distinct keys, and one whose keys
// all come twice (the second half repeats the first), against nlohmann's own parse of the same
// text. Each body is read --runs times; prints the median and the slowest run. No network.
//
//   json_keys_timing [--runs 5]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "lib/bench_client.hpp"

namespace {

constexpr std::size_t kBodyBytes = 2 * 1024 * 1024;

struct Options {
    int runs = 5;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            options.runs = std::atoi(argv[++i]);
        } else {
            return std::nullopt;
        }
    }
    if (options.runs < 1) return std::nullopt;
    return options;
}

std::string member(std::size_t index) {
    char key[40];  // room for any number
    std::snprintf(key, sizeof key, "\"k%07zu\":0", index);
    return key;
}

// The largest object of `distinct` keys, each written `copies` times, that fits the body size.
std::string object_body(std::size_t copies, std::size_t& distinct) {
    distinct = (kBodyBytes - 2) / (copies * (member(0).size() + 1));
    std::string body = "{";
    for (std::size_t copy = 0; copy < copies; ++copy) {
        for (std::size_t i = 0; i < distinct; ++i) {
            if (body.size() > 1) body += ',';
            body += member(i);
        }
    }
    body += '}';
    return body;
}

// `parse` returns the number of top-level members, kept so that the parse is not optimised away.
template <class Parse>
std::vector<double> time_runs(int runs, Parse parse) {
    std::vector<double> millis;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        volatile std::size_t members = parse();
        (void)members;
        millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return millis;
}

void print_row(const char* what, const std::vector<double>& millis) {
    std::printf("  %-22s median %9.1f ms   slowest %9.1f ms\n", what, bench::percentile(millis, 0.5),
                bench::percentile(millis, 1.0));
}

int run(const Options& options) {
    for (std::size_t copies : {std::size_t{1}, std::size_t{2}}) {
        std::size_t distinct = 0;
        const std::string body = object_body(copies, distinct);
        auto result = qv::json::read(body);
        const auto* doc = std::get_if<qv::json::Document>(&result);
        if (!doc || doc->value.size() != distinct || doc->duplicate_top_level_keys.size() != (copies - 1) * distinct) {
            throw std::runtime_error("the reader did not read the body as expected");
        }
        std::printf("%zu bytes, %zu distinct keys, each %s:\n", body.size(), distinct,
                    copies == 1 ? "once" : "twice");
        print_row("qv::json::read", time_runs(options.runs, [&] {
            auto parsed = qv::json::read(body);
            return std::get<qv::json::Document>(parsed).value.size();
        }));
        print_row("nlohmann::json::parse", time_runs(options.runs, [&] { return nlohmann::json::parse(body).size(); }));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::client_main<Options>(argc, argv, "json_keys_timing", "[--runs N]", parse_options, run);
}
