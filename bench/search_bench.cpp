// Runs one content search and prints "file<TAB>line" per record, for
// search_bench.sh to time against ripgrep and to compare the two result sets.
//   search_bench ROOT PATTERN [THREADS]   (THREADS: files read at once; default: the agent's)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "local_agent/search.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s ROOT PATTERN [THREADS]\n", argv[0]);
        return 2;
    }
    local_agent::SearchOptions options;
    if (argc == 4) options.threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    auto result = local_agent::search_tree(argv[1], argv[2], options);
    if (!result.ok()) {
        std::fprintf(stderr, "%s\n", result.error().message.c_str());
        return 1;
    }
    std::string out;
    for (const auto& record : result->as_array()) {
        out += record.get("file")->as_string();
        out += '\t';
        out += record.get("line")->integer_digits();
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
