// What keeping the replaced content costs a write: a 1 MB write_file over an
// existing file, without and with the change history, one of each in turn
// in the same run so that both see the same disk. Prints the medians and
// their ratio (goal: at most 1.10).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <time.h>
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

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

double tenth(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 10];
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
    std::vector<double> cpu;
    auto write_once = [&](const local_agent::FileOperations& ops, const char* name) {
        // A different content each time, as edits are: nothing is deduplicated.
        std::snprintf(text.data(), 16, "%015u", ++counter);
        timespec cpu_start{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_start);
        const auto start = std::chrono::steady_clock::now();
        auto written = ops.write_file(json::Value(name), json::Value(text));
        (void)local_agent::ChangeHistory::take_recorded();
        const auto end = std::chrono::steady_clock::now();
        timespec cpu_end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu_end);
        cpu.push_back(static_cast<double>(cpu_end.tv_sec - cpu_start.tv_sec) * 1e3 +
                      static_cast<double>(cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e6);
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
    // One of each in turn: a busy disk's slow moments fall on both alike.
    std::vector<double> cpu_without;
    std::vector<double> cpu_with;
    for (int round = 0; round < rounds * per_round; ++round) {
        without.push_back(write_once(plain, "plain.txt"));
        cpu_without.push_back(cpu.back());
        with.push_back(write_once(kept, "kept.txt"));
        cpu_with.push_back(cpu.back());
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    // Wall time includes the waits for the disk, which a shared machine
    // makes noisy; the fastest writes and the thread's CPU time are steadier.
    std::printf("1 MB write_file over an existing file, %zu of each (ms)\n", without.size());
    std::printf("%-22s %10s %10s %7s\n", "", "without", "with", "ratio");
    const auto row = [](const char* label, double a, double b) {
        std::printf("%-22s %10.3f %10.3f %7.3f\n", label, a, b, b / a);
    };
    row("wall, median", median(without), median(with));
    // The mean carries the pruning, which frees many kept files at once.
    row("wall, mean", mean(without), mean(with));
    row("wall, fastest tenth", tenth(without), tenth(with));
    row("thread CPU, median", median(cpu_without), median(cpu_with));
    return 0;
}
