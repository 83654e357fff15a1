// Cost of running a command through run_command against the bare minimum of
// starting /bin/sh -c and waiting for it, measured in the same run. The paired
// benchmark runs both in turn and prints the ratio of the medians; the aim is
// at most 1.1.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "local_agent/command.h"

extern char** environ;

namespace {

const std::string WORKSPACE = "/tmp";

bool run_ours() {
    static const local_agent::json::Value command("true");
    static const local_agent::json::Value timeout(30);
    const local_agent::json::Value r = local_agent::run_command(WORKSPACE, command, timeout);
    const local_agent::json::Value* code = r.get("exit_code");
    return code != nullptr && code->as_int64() == 0;
}

bool run_baseline() {
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char cmd[] = "true";
    char* argv[] = {sh, dash_c, cmd, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_run_command_true(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_ours()) {
            state.SkipWithError("run_command failed");
            break;
        }
    }
}

void BM_spawn_sh_true_baseline(benchmark::State& state) {
    for (auto _ : state) {
        if (!run_baseline()) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Both in turn within one loop, so that load from other processes on a shared
// machine falls on each alike; the order alternates to cancel cache effects.
double paired_ratio = 0;
double paired_ours_us = 0;
double paired_base_us = 0;

void BM_paired(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> ours, base;
    bool ours_first = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const bool is_ours = (k == 0) == ours_first;
            const auto t0 = Clock::now();
            const bool ok = is_ours ? run_ours() : run_baseline();
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
            if (!ok) state.SkipWithError("a command failed");
            (is_ours ? ours : base).push_back(us);
        }
        ours_first = !ours_first;
    }
    paired_ours_us = median(ours);
    paired_base_us = median(base);
    paired_ratio = paired_base_us > 0 ? paired_ours_us / paired_base_us : 0;
    state.counters["run_command_us"] = paired_ours_us;
    state.counters["baseline_us"] = paired_base_us;
    state.counters["ratio"] = paired_ratio;
}

BENCHMARK(BM_run_command_true)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_spawn_sh_true_baseline)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_paired)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(400);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (paired_ratio > 0) {
        std::printf(
            "\npaired medians: run_command(\"true\") %.1f us, posix_spawn+waitpid /bin/sh -c true %.1f us, "
            "ratio %.3f (goal <= 1.1)\n",
            paired_ours_us, paired_base_us, paired_ratio);
    }
    return 0;
}
