// Reading and listing against the plainest code that touches the same bytes:
// a raw read counting line feeds, and readdir plus a stat of each entry.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_agent/access_policy.h"
#include "local_agent/activity_log.h"
#include "local_agent/file_operations.h"

namespace fs = std::filesystem;
namespace json = local_agent::json;

namespace {

// 52,428,800 bytes is the least size of big.txt, not its exact size: the text ends with the first
// line that reaches it. The byte rates below use this constant and so miss less than one line.
constexpr std::size_t TEXT_BYTES = 50u << 20;
constexpr int FOLDER_ENTRIES = 5000;

// A workspace with a 50 MB text file and a folder of 5,000 entries, made once.
struct Workspace {
    fs::path root;
    std::uint64_t lines = 0;
    std::unique_ptr<local_agent::FileOperations> ops;
    std::unique_ptr<local_agent::FileOperations> strict_ops;    // strict confinement
    std::unique_ptr<local_agent::FileOperations> indexing_ops;  // keeps line indexes of files made just now

    Workspace() {
        std::string pattern = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        // Source-like lines of varying length, a few with Chinese text.
        std::string text;
        text.reserve(TEXT_BYTES + 200);
        const char* words[] = {"value", "result", "return", "index", "buffer", "const", "auto", "if", "for", "else"};
        unsigned seed = 12345;
        while (text.size() < TEXT_BYTES) {
            seed = seed * 1103515245 + 12345;
            const int count = 2 + static_cast<int>((seed >> 16) % 12);
            text.append(static_cast<std::size_t>((seed >> 8) % 4) * 4, ' ');
            for (int w = 0; w < count; ++w) {
                seed = seed * 1103515245 + 12345;
                text += words[(seed >> 16) % 10];
                text += ' ';
            }
            if ((seed >> 20) % 16 == 0) text += "// 读取文件内容";
            text += '\n';
            ++lines;
        }
        std::ofstream(root / "big.txt", std::ios::binary) << text;
        fs::create_directory(root / "many");
        for (int i = 0; i < FOLDER_ENTRIES; ++i) {
            const fs::path entry = root / "many" / ("entry_" + std::to_string(i * 7919 % 100000));
            if (i % 10 == 0) {
                fs::create_directory(entry);
            } else {
                std::ofstream(entry) << i;
            }
        }
        ops = std::make_unique<local_agent::FileOperations>(*local_agent::Sandbox::create(root.string()));
        strict_ops = std::make_unique<local_agent::FileOperations>(*local_agent::Sandbox::create(root.string(), true));
        local_agent::FileOperationsOptions indexing;
        indexing.index_settle = std::chrono::milliseconds(0);
        indexing_ops =
            std::make_unique<local_agent::FileOperations>(*local_agent::Sandbox::create(root.string()), indexing);
        fs::create_directory(root / "sub");
        std::ofstream(root / "sub" / "small.txt") << "small\n";
    }
    ~Workspace() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Built on the first call and kept until the program exits. Each benchmark calls this before its
// timed loop, so the cost of making the files stays out of the measurements.
Workspace& workspace() {
    static Workspace w;
    return w;
}

void BM_RawReadCountLineFeeds(benchmark::State& state) {
    const std::string path = (workspace().root / "big.txt").string();
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_RDONLY);
        std::size_t lf = 0;
        // Zero at the end of the file and a negative result on error both end the loop. Each pass
        // takes up to 1 MiB, so the file never has to fit in the buffer.
        for (ssize_t n; (n = read(fd, buffer.data(), buffer.size())) > 0;) {
            const char* end = buffer.data() + n;
            // memchr jumps from one line feed to the next, and ++p steps past the one just found.
            // When p reaches end the length is zero, memchr returns null and the loop stops.
            for (const char* p = buffer.data(); (p = static_cast<const char*>(std::memchr(p, '\n', end - p))); ++p)
                ++lf;
        }
        close(fd);
        // Without a visible use of the count the compiler could drop the counting.
        benchmark::DoNotOptimize(lf);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TEXT_BYTES));
}
BENCHMARK(BM_RawReadCountLineFeeds)->Unit(benchmark::kMillisecond);

void BM_ReadWholeText(benchmark::State& state) {
    Workspace& w = workspace();
    for (auto _ : state) {
        auto text = w.ops->read_file(json::Value("big.txt"));
        if (!text) state.SkipWithError(text.error().message.c_str());
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * TEXT_BYTES));
}
BENCHMARK(BM_ReadWholeText)->Unit(benchmark::kMillisecond);

// A page of a file not seen before: every line is counted for "total_lines"
// (and, from 1 MiB on, line starts noted for the index). Without an index at
// all, as pages were before there was one, for comparison.
void first_page(benchmark::State& state, std::uint64_t index_min_size) {
    Workspace& w = workspace();
    auto sandbox = *local_agent::Sandbox::create(w.root.string());
    local_agent::FileOperationsOptions options;
    options.index_min_size = index_min_size;
    for (auto _ : state) {
        const local_agent::FileOperations fresh(sandbox, options);  // no line index yet
        auto page = fresh.read_file(json::Value("big.txt"), json::Value(1), json::Value(100));
        if (!page || page->get("lines_returned")->as_int64() != 100) state.SkipWithError("page not read");
        benchmark::DoNotOptimize(page);
    }
}
void BM_ReadFirstPage(benchmark::State& state) {
    first_page(state, local_agent::FileOperationsOptions{}.index_min_size);
}
void BM_ReadFirstPageNoIndex(benchmark::State& state) {
    first_page(state, std::numeric_limits<std::uint64_t>::max());
}
BENCHMARK(BM_ReadFirstPage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFirstPageNoIndex)->Unit(benchmark::kMillisecond);

// Later pages of the unchanged file, through its line index.
void indexed_page(benchmark::State& state, long long offset) {
    Workspace& w = workspace();
    const json::Value page_offset(offset);
    (void)w.indexing_ops->read_file(json::Value("big.txt"), json::Value(1), json::Value(100));
    for (auto _ : state) {
        auto page = w.indexing_ops->read_file(json::Value("big.txt"), page_offset, json::Value(100));
        if (!page || page->get("lines_returned")->as_int64() != 100) state.SkipWithError("page not read");
        benchmark::DoNotOptimize(page);
    }
}
void BM_ReadPageFromTheMiddle(benchmark::State& state) {
    indexed_page(state, static_cast<long long>(workspace().lines / 2));
}
void BM_ReadFirstPageAgain(benchmark::State& state) {
    indexed_page(state, 1);
}
BENCHMARK(BM_ReadPageFromTheMiddle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFirstPageAgain)->Unit(benchmark::kMillisecond);

void BM_ReaddirAndStat(benchmark::State& state) {
    const std::string path = (workspace().root / "many").string();
    for (auto _ : state) {
        DIR* dir = opendir(path.c_str());
        std::uint64_t total = 0;
        // readdir also yields "." and "..", so this loop stats 5,002 names where BM_ListFolder
        // expects 5,000 records.
        while (const dirent* e = readdir(dir)) {
            struct stat st {};
            // The name is resolved against the open folder, so no path is put together for each
            // entry. Flag 0 follows symbolic links, as stat does.
            if (fstatat(dirfd(dir), e->d_name, &st, 0) == 0) total += static_cast<std::uint64_t>(st.st_size);
        }
        closedir(dir);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReaddirAndStat)->Unit(benchmark::kMicrosecond);

// What the listing could gain below that floor: the same stats spread over
// four threads (started for each listing, as a listing would have to), and
// statx asked for the type and size only. Not what list_dir does; they tell
// whether a listing could get under readdir + stat at all.
void BM_ReaddirAndStatOnFourThreads(benchmark::State& state) {
    const std::string path = (workspace().root / "many").string();
    constexpr unsigned THREADS = 4;
    for (auto _ : state) {
        DIR* dir = opendir(path.c_str());
        std::vector<std::string> names;
        while (const dirent* e = readdir(dir)) names.emplace_back(e->d_name);
        std::uint64_t totals[THREADS] = {};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                for (std::size_t i = t; i < names.size(); i += THREADS) {
                    struct stat st {};
                    if (fstatat(dirfd(dir), names[i].c_str(), &st, 0) == 0) {
                        totals[t] += static_cast<std::uint64_t>(st.st_size);
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
        closedir(dir);
        benchmark::DoNotOptimize(totals);
    }
}
BENCHMARK(BM_ReaddirAndStatOnFourThreads)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReaddirAndStatxTypeAndSize(benchmark::State& state) {
    const std::string path = (workspace().root / "many").string();
    for (auto _ : state) {
        DIR* dir = opendir(path.c_str());
        std::uint64_t total = 0;
        while (const dirent* e = readdir(dir)) {
            struct statx st {};
            if (statx(dirfd(dir), e->d_name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &st) == 0) {
                total += st.stx_size;
            }
        }
        closedir(dir);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ReaddirAndStatxTypeAndSize)->Unit(benchmark::kMicrosecond);

void BM_ListFolder(benchmark::State& state) {
    Workspace& w = workspace();
    for (auto _ : state) {
        auto listed = w.ops->list_dir(json::Value("many"));
        if (!listed || listed->as_array().size() != FOLDER_ENTRIES) state.SkipWithError("listing failed");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListFolder)->Unit(benchmark::kMicrosecond);

// What strict confinement adds to a small request, without the network: the
// lexical sandbox against links resolved and the path reached beneath the folder.
void file_info_of(benchmark::State& state, const local_agent::FileOperations& ops) {
    for (auto _ : state) {
        auto info = ops.file_info(json::Value("sub/small.txt"));
        if (!info) state.SkipWithError("file_info failed");
        benchmark::DoNotOptimize(info);
    }
}
void BM_FileInfo(benchmark::State& state) {
    file_info_of(state, *workspace().ops);
}
void BM_FileInfoStrict(benchmark::State& state) {
    file_info_of(state, *workspace().strict_ops);
}
BENCHMARK(BM_FileInfo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileInfoStrict)->Unit(benchmark::kMicrosecond);

// What a checked and logged request adds: the level's check and one activity
// line written and flushed (compare with BM_FileInfo, the request itself).
void BM_AccessCheckAndActivityLine(benchmark::State& state) {
    const local_agent::AccessPolicy policy(local_agent::AccessLevel::files);
    local_agent::ActivityLog log((workspace().root / "activity").string());
    local_agent::ActivityRecord record;
    record.id = json::Value("req_1");
    record.action = "file_info";
    record.path = "sub/small.txt";
    record.ok = true;
    record.answer_bytes = 130;
    for (auto _ : state) {
        const local_agent::Action* action = local_agent::find_action(record.action);
        if (action == nullptr || !policy.check(*action, record.path)) state.SkipWithError("refused");
        log.append(record);
    }
}
BENCHMARK(BM_AccessCheckAndActivityLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
