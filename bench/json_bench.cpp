// JSON module throughput on result-sized messages (about 1 MB): the three
// writers and the reader, against a plain copy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "local_agent/json.h"

namespace {

using namespace local_agent::json;

// About 1 MB of file text: ASCII code, Chinese comments, tabs, quotes, newlines.
std::string file_text() {
    std::string s;
    int i = 0;
    // Stops at the first line that reaches a million bytes, so the text is at most one line
    // longer.
    while (s.size() < 1'000'000) {
        s += "    int value_" + std::to_string(i++) +
             " = \"text\";\t// \xE6\xB3\xA8\xE9\x87\x8A\xE4\xB8\xAD\xE6\x96\x87\n";
    }
    return s;
}

Value result_message() {
    return Value(Object{{"type", "result"}, {"id", "req_0123456789ab"}, {"status", "ok"}, {"data", file_text()}});
}

Value many_small_values() {
    Array rows;
    for (int i = 0; i < 20000; ++i) {
        // Each row mixes a string, an integer, a double and a boolean, so number formatting weighs
        // more here than string copying. Row 1 is entry_1, 37, 0.142857... and false; most ratios
        // have no short decimal form.
        rows.push_back(Object{
            {"name", "entry_" + std::to_string(i)}, {"size", i * 37}, {"ratio", i / 7.0}, {"is_dir", i % 3 == 0}});
    }
    return Value(Object{{"entries", std::move(rows)}});
}

void BM_CopyBaseline(benchmark::State& state) {
    const std::string text = file_text();
    for (auto _ : state) {
        std::string copy;
        // Two extra bytes for the quotes keep the copy to a single allocation.
        copy.reserve(text.size() + 2);
        copy.push_back('"');
        copy.append(text);
        copy.push_back('"');
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CopyBaseline);

// The writer is a template argument, fixed at compile time, so one body times each form. The
// message a caller passes is a temporary that lives until this call returns.
template <local_agent::Result<std::string> (*Write)(const Value&)>
void BM_Write(benchmark::State& state, const Value& v) {
    std::size_t size = 0;
    for (auto _ : state) {
        auto r = Write(v);
        // The rate is based on the bytes written, not on the size of the value, so the longer
        // ASCII form is credited with its longer output.
        size = r->size();
        benchmark::DoNotOptimize(r->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_WriteAsIsResult(benchmark::State& state) {
    BM_Write<write_as_is>(state, result_message());
}
void BM_WriteAsciiResult(benchmark::State& state) {
    BM_Write<write_ascii>(state, result_message());
}
void BM_WriteAsIsRows(benchmark::State& state) {
    BM_Write<write_as_is>(state, many_small_values());
}
BENCHMARK(BM_WriteAsIsResult);
BENCHMARK(BM_WriteAsciiResult);
BENCHMARK(BM_WriteAsIsRows);

// The callers write the text before this call, so only parsing is timed, and the rate counts the
// bytes of JSON read.
void BM_Read(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto r = parse(text);
        benchmark::DoNotOptimize(&r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadAsIsResult(benchmark::State& state) {
    BM_Read(state, *write_as_is(result_message()));
}
void BM_ReadAsciiResult(benchmark::State& state) {
    BM_Read(state, *write_ascii(result_message()));
}
void BM_ReadRows(benchmark::State& state) {
    BM_Read(state, *write_as_is(many_small_values()));
}
BENCHMARK(BM_ReadAsIsResult);
BENCHMARK(BM_ReadAsciiResult);
BENCHMARK(BM_ReadRows);

}  // namespace

BENCHMARK_MAIN();
