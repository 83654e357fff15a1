// Cost of confining commands: run_command("echo x") a hundred times without
// confinement and a hundred times under each confinement, in turn within the
// same run (rounds alternate the order, so load from other processes on a
// shared machine falls on each alike). Prints the median time per hundred and
// each ratio to the unconfined one; the aim is at most 1.05.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "local_agent/command.h"
#include "local_agent/command_sandbox.h"

namespace {

namespace json = local_agent::json;
using Clock = std::chrono::steady_clock;

constexpr int COMMANDS_PER_ROUND = 100;
constexpr int ROUNDS = 21;

// Milliseconds for a hundred commands; negative when one failed.
double hundred(const std::string& workspace, const local_agent::CommandSandbox* sandbox) {
    static const json::Value command("echo x");
    static const json::Value timeout(30);
    const auto start = Clock::now();
    for (int i = 0; i < COMMANDS_PER_ROUND; ++i) {
        const json::Value r = local_agent::run_command(workspace, command, timeout, nullptr,
                                                       sandbox != nullptr ? &sandbox->child() : nullptr);
        const json::Value* out = r.get("stdout");
        if (out == nullptr || !out->is_string() || out->as_string() != "x\n") return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    const std::string workspace = std::filesystem::temp_directory_path().string();
    struct Variant {
        const char* name;
        std::shared_ptr<const local_agent::CommandSandbox> sandbox;
        std::vector<double> times;
    };
    std::vector<Variant> variants;
    variants.push_back({"unconfined", nullptr, {}});
    const std::pair<const char*, local_agent::CommandSandboxSettings> confined[] = {
        {"writes", {local_agent::CommandConfinement::writes, true}},
        {"all", {local_agent::CommandConfinement::all, true}},
        {"all, no network", {local_agent::CommandConfinement::all, false}},
    };
    for (const auto& [name, settings] : confined) {
        auto sandbox = local_agent::CommandSandbox::open(settings, workspace);
        if (!sandbox) {
            std::fprintf(stderr, "%s: %s\n", name, sandbox.error().message.c_str());
            return 1;
        }
        variants.push_back({name, *sandbox, {}});
    }
    std::printf("%s\n", variants.back().sandbox->description().c_str());
    for (int round = 0; round < ROUNDS; ++round) {
        for (std::size_t k = 0; k < variants.size(); ++k) {
            Variant& v = variants[(k + static_cast<std::size_t>(round)) % variants.size()];
            const double ms = hundred(workspace, v.sandbox.get());
            if (ms < 0) {
                std::fprintf(stderr, "%s: a command failed\n", v.name);
                return 1;
            }
            v.times.push_back(ms);
        }
    }
    const double base = median(variants[0].times);
    std::printf("run_command(\"echo x\") x%d, median of %d rounds:\n", COMMANDS_PER_ROUND, ROUNDS);
    for (const Variant& v : variants) {
        const double m = median(v.times);
        std::printf("  %-16s %8.1f ms  ratio %.3f%s\n", v.name, m, m / base,
                    v.sandbox != nullptr ? " (goal <= 1.05)" : "");
    }
    return 0;
}
