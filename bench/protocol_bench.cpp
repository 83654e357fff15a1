// Costs of the protocol module: the key derivation paid once per hello, and
// the encoding of a large result against copying the same number of bytes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "local_agent/protocol.h"

namespace json = local_agent::json;
namespace protocol = local_agent::protocol;

namespace {

// About 1 MB of source-like text: ASCII code lines, some Chinese comments,
// tabs and quotes that the writer must escape.
std::string file_content() {
    const std::string lines[] = {
        "int main(int argc, char** argv) {\n",
        "\t// 读取配置文件并启动服务\n",
        "\tprintf(\"hello, \\\"world\\\"\\n\");\n",
        "\treturn run(argc, argv);  // exit code\n",
        "}\n",
    };
    std::string out;
    for (std::size_t i = 0; out.size() < 1024 * 1024; ++i) out += lines[i % std::size(lines)];
    return out;
}

protocol::ResultMessage big_result() {
    protocol::ResultMessage m;
    m.id = "req_0123456789ab";
    m.data = json::Object{{"content", file_content()}, {"total_lines", 42000}};
    return m;
}

void derive_key(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(protocol::derive_key("agent-token-0123456789"));
}
BENCHMARK(derive_key)->Unit(benchmark::kMillisecond);

void encode_1mb_result(benchmark::State& state) {
    const protocol::ResultMessage m = big_result();
    std::size_t size = 0;
    for (auto _ : state) {
        auto text = protocol::encode(m);
        size = text->size();
        benchmark::DoNotOptimize(text->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(encode_1mb_result)->Unit(benchmark::kMicrosecond);

// The baseline: copying the encoded text's bytes into a fresh string.
void memcpy_1mb(benchmark::State& state) {
    const std::string source = *protocol::encode(big_result());
    for (auto _ : state) {
        std::string copy(source.size(), '\0');
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(memcpy_1mb)->Unit(benchmark::kMicrosecond);

// Prints as usual and keeps each benchmark's CPU time per iteration for the
// ratio (CPU time, since the machine may be shared).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration) seconds[run.benchmark_name()] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto encode = reporter.seconds.find("encode_1mb_result");
    const auto copy = reporter.seconds.find("memcpy_1mb");
    if (encode != reporter.seconds.end() && copy != reporter.seconds.end() && copy->second > 0)
        std::printf("encode / memcpy of the same bytes (CPU time): %.0fx\n", encode->second / copy->second);
    return 0;
}
