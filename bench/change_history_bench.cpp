// What keeping the replaced content costs a write: a 1 MB write_file over an
// existing file, without and with the change history, in alternating rounds
// of the same run so that both see the same disk. Prints the medians and
// their ratio (goal: at most 1.10).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "local_agent/change_history.h"
#include "local_agent/file_operations.h"
#include "local_agent/sandbox.h"

namespace fs = std::filesystem;
namespace json = local_agent::json;

namespace {

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    const int per_round = 20;
    const fs::path root = fs::temp_directory_path() / ("tarnwick-history-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "ws");
    const auto sandbox = local_agent::Sandbox::create((root / "ws").string());
    if (!sandbox) return 1;
    local_agent::HistoryLimits limits;
    // Small enough that pruning runs in the steady state it measures.
    limits.max_total_bytes = std::uint64_t{64} << 20;
    local_agent::FileOperationsOptions plain_options;
    local_agent::FileOperationsOptions kept_options;
    kept_options.history =
        std::make_shared<local_agent::ChangeHistory>((root / "history").string(), (*sandbox)->workspace, limits);
    const local_agent::FileOperations plain(*sandbox, plain_options);
    const local_agent::FileOperations kept(*sandbox, kept_options);

    std::string text(std::size_t{1} << 20, 'x');
    for (std::size_t i = 0; i < text.size(); i += 80) text[i] = '\n';
    unsigned counter = 0;
    auto write_once = [&](const local_agent::FileOperations& ops, const char* name) {
        // A different content each time, as edits are: nothing is deduplicated.
        std::snprintf(text.data(), 16, "%015u", ++counter);
        const auto start = std::chrono::steady_clock::now();
        auto written = ops.write_file(json::Value(name), json::Value(text));
        (void)local_agent::ChangeHistory::take_recorded();
        const auto end = std::chrono::steady_clock::now();
        if (!written) {
            std::fprintf(stderr, "write failed: %s\n", written.error().message.c_str());
            std::exit(1);
        }
        return std::chrono::duration<double, std::milli>(end - start).count();
    };
    write_once(plain, "plain.txt");
    write_once(kept, "kept.txt");
    std::vector<double> without;
    std::vector<double> with;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < per_round; ++i) without.push_back(write_once(plain, "plain.txt"));
        for (int i = 0; i < per_round; ++i) with.push_back(write_once(kept, "kept.txt"));
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    const double a = median(without);
    const double b = median(with);
    std::printf("1 MB write_file over an existing file, median of %zu each (ms)\n", without.size());
    std::printf("  without history %8.3f\n  with history    %8.3f\n  ratio           %8.3f\n", a, b, b / a);
    return 0;
}
