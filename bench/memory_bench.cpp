// Peak resident memory of the agent's core under hostile requests. Each case
// runs in a child process of its own and the parent reads the child's peak
// from wait4, so the cases cannot inflate one another; an idle child gives the
// baseline of the same run. Prints one line per case: peak, the baseline and
// the goal, and what the request got.
//   memory_bench [case...]   (cases: idle command search regex_heap regex_steps list_dir deep_path nul_read)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "local_agent/file_operations.h"
#include "local_agent/message_handler.h"
#include "local_agent/sandbox.h"
#include "local_agent/search.h"

namespace json = local_agent::json;
namespace fs = std::filesystem;

namespace {

// Set by main before each fork; the child inherits its own copy, and the helpers and cases below
// read it there.
std::string workspace;

// Cases call this inside the child, so the memory of these objects counts towards that child's
// peak.
std::shared_ptr<const local_agent::FileOperations> operations() {
    auto sandbox = *local_agent::Sandbox::create(workspace);
    return std::make_shared<const local_agent::FileOperations>(sandbox);
}

// A file of size bytes that holds only NUL bytes and takes no disk space.
void sparse_file(const std::string& name, off_t size) {
    const int fd = open((workspace + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ftruncate extends the empty file with a hole that reads back as NUL bytes. On failure the
    // exit below ends only the child, and the parent prints the case as failed.
    if (fd < 0 || ftruncate(fd, size) != 0) {
        std::perror(name.c_str());
        std::exit(1);
    }
    close(fd);
}

std::string shorten(std::string text) {
    // The size is taken before the assignment, so it is that of the full text: 5,000 bytes become
    // the first 60 and "... (5000 bytes)". Texts of up to 70 bytes stay whole.
    if (text.size() > 70) text = text.substr(0, 60) + "... (" + std::to_string(text.size()) + " bytes)";
    for (char& c : text) {
        if (c == '\n') c = ' ';
    }
    return text;
}

std::string hostile_groups() {
    std::string pattern = "(*NO_JIT)(*NO_START_OPT)(*NO_AUTO_POSSESS)";
    for (int i = 0; i < 100; ++i) pattern += "()";
    return pattern + "(?:a|b)*c";
}

// A search allowed under the "read" level: one file of lines of `unit`
// repeated to the given lengths, each of which the pattern cannot match.
std::string hostile_search(const std::string& pattern, const std::string& unit, const std::vector<std::size_t>& lines,
                           unsigned threads) {
    std::string text;
    for (std::size_t length : lines) {
        for (std::size_t i = 0; i < length; ++i) text += unit[i % unit.size()];
        text += '\n';
    }
    std::FILE* f = std::fopen((workspace + "/hostile.txt").c_str(), "wb");
    if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::exit(1);
    local_agent::SearchStats stats;
    local_agent::SearchOptions options;
    options.threads = threads;
    options.stats = &stats;
    const auto r = local_agent::search_tree(workspace, pattern, options);
    const std::string over = ", lines over a limit: " + std::to_string(stats.lines_over_limit);
    return (r.ok() ? "records: " + std::to_string(r->as_array().size()) : "error: " + r.error().message) + over;
}

// A figure of /proc/self/status, in MiB.
double status_mib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    }
    return 0;
}

struct Case {
    const char* name;
    const char* what;
    long goal_mib;  // 0: no goal
    // Runs in the child; the returned text travels through the pipe to the parent, which prints
    // it.
    std::function<std::string()> run;
};

std::vector<Case> cases() {
    return {
        {"idle", "a child that does nothing (baseline)", 0, [] { return std::string("-"); }},
        {"command", "run_command writing 2 GB to standard output", 128,
         [] {
             const json::Value r = operations()->run_command(
                 json::Value("head -c 2000000000 /dev/zero | tr '\\0' a; echo END"), json::Value(600));
             const std::string out = r.get("stdout")->as_string();
             return "stdout " + std::to_string(out.size()) + " chars, ends " + shorten(out.substr(out.size() - 4));
         }},
        {"search", "search_files over a folder holding a 1.5 GB one-line .txt", 512,
         [] {
             fs::create_directory(workspace + "/big");
             sparse_file("big/one_line.txt", 1500000000);
             const auto r = operations()->search_files(json::Value("needle"), json::Value("big"));
             return r.ok() ? "records: " + std::to_string(r->as_array().size()) : "error: " + r.error().message;
         }},
        {"regex_heap", "search_files, (*NO_JIT)...()x100(?:a|b)*c over one 200 KB line and one 1 MB line", 256,
         [] {
             return hostile_search(hostile_groups(), "ab", {200000, 1000000}, 4);
         }},
        {"regex_steps", "search_files, (*NO_START_OPT)(?:a|a)*$x over 200 lines of 21 \"a\"", 256,
         [] { return hostile_search("(*NO_START_OPT)(?:a|a)*$x", "a", std::vector<std::size_t>(200, 21), 4); }},
        {"list_dir", "list_dir of 250,000 entries through the message handler, answer built in place", 0,
         [] {
             fs::create_directory(workspace + "/many");
             for (int i = 0; i < 250000; ++i) {
                 const std::string name = workspace + "/many/entry_" + std::to_string(i * 7919 % 1000003);
                 if (i % 10 == 0) {
                     fs::create_directory(name);
                 } else {
                     const int fd = open(name.c_str(), O_WRONLY | O_CREAT, 0644);
                     if (fd < 0 || write(fd, "x", i % 2) < 0) std::exit(1);
                     close(fd);
                 }
             }
             // Peaks are read from here on: the files above cost nothing resident.
             auto sandbox = *local_agent::Sandbox::create(workspace);
             auto ops = std::make_shared<const local_agent::FileOperations>(sandbox);
             std::size_t answer = 0;
             local_agent::MessageHandler handler(
                 [&] {
                     return local_agent::WorkspaceAccess{sandbox, ops, nullptr, nullptr, nullptr};
                 },
                 "host", [](const std::string&) -> local_agent::Result<void> { return {}; }, [](const std::string&) {});
             handler.set_send_message([&](local_agent::MessageBuffer&& message) -> local_agent::Result<void> {
                 answer = message.size();
                 return {};
             });
             // The request's own peak: resident memory before it against the
             // peak during it (reset first, as the files' creation had its own).
             std::ofstream("/proc/self/clear_refs") << "5";
             const double before = status_mib("VmRSS:");
             const auto end =
                 handler._handle_message(R"({"type": "exec", "id": 1, "action": "list_dir", "path": "many"})");
             const double rise = status_mib("VmHWM:") - before;
             const double answer_mib = static_cast<double>(answer) / (1 << 20);
             char line[200];
             std::snprintf(line, sizeof line,
                           "answer %.1f MiB; resident before the request %.1f MiB, peak rise %.1f MiB = %.2fx the "
                           "answer (goal: at most 2x)",
                           answer_mib, before, rise, rise / answer_mib);
             return end ? std::string(line) : "failed: " + end.error().message;
         }},
        {"deep_path", "a 120 KB write_file request with 60,000 folder levels, through the message handler", 128,
         [] {
             std::string deep;
             for (int i = 0; i < 60000; ++i) deep += "a/";
             const std::string request =
                 R"({"type": "exec", "id": 1, "action": "write_file", "path": ")" + deep + R"(f", "content": "x"})";
             auto sandbox = *local_agent::Sandbox::create(workspace);
             auto ops = std::make_shared<const local_agent::FileOperations>(sandbox);
             std::string answer;
             local_agent::MessageHandler handler(
                 [&] {
                     return local_agent::WorkspaceAccess{sandbox, ops, nullptr, nullptr, nullptr};
                 },
                 "host",
                 [&](const std::string& text) -> local_agent::Result<void> {
                     answer = text;
                     return {};
                 },
                 [](const std::string&) {});
             const auto end = handler._handle_message(request);
             return end ? "answer " + shorten(answer) : "failed: " + end.error().message;
         }},
        {"nul_read", "whole read_file of a 300 MB file of NUL bytes (1.8 GB as JSON)", 0,
         [] {
             sparse_file("nul.bin", 300000000);
             const auto r = operations()->read_file(json::Value("nul.bin"));
             return r.ok() ? "read " + std::to_string(r->as_string().size()) + " bytes" : "error: " + r.error().message;
         }},
    };
}

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp writes the chosen name over the Xs, so this must be a writable array and not a
    // pointer to a literal.
    char folder[] = "/tmp/tarnwick-memory-bench-XXXXXX";
    if (mkdtemp(folder) == nullptr) return 1;
    const std::vector<std::string> wanted(argv + 1, argv + argc);
    long baseline_kib = 0;
    for (const Case& c : cases()) {
        // Names on the command line select cases and none selects all; idle runs regardless, since
        // the others need its baseline.
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), c.name) == wanted.end() &&
            std::string(c.name) != "idle") {
            continue;
        }
        workspace = std::string(folder) + "/" + c.name;
        fs::create_directory(workspace);
        int fds[2];
        if (pipe(fds) != 0) return 1;
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            const std::string outcome = c.run();
            // _exit skips destructors, exit handlers and the stdio buffers copied from the parent,
            // so the child leaves nothing behind but its outcome and status.
            if (write(fds[1], outcome.data(), outcome.size()) < 0) _exit(2);
            _exit(0);
        }
        // The parent must give up its own write end, or the read loop below would never see the
        // end of the pipe.
        close(fds[1]);
        std::string outcome;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, n);
        close(fds[0]);
        int status = 0;
        rusage usage{};
        // Fills usage for this child alone, whereas getrusage over all children would keep the
        // largest peak so far. It follows the read loop so that a child is never left blocked on a
        // full pipe.
        wait4(pid, &status, 0, &usage);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        fs::remove_all(workspace);
        if (std::string(c.name) == "idle") baseline_kib = usage.ru_maxrss;
        // Linux reports ru_maxrss in KiB, so 65,536 becomes 64.0 MiB. A goal is met only below its
        // value: exactly 128.0 counts as missed.
        const double peak_mib = usage.ru_maxrss / 1024.0;
        std::printf(
            "%-10s peak %8.1f MiB (baseline %.1f MiB, %.1fx)  goal %s  %6.1f s  %s\n", c.name, peak_mib,
            baseline_kib / 1024.0, baseline_kib > 0 ? double(usage.ru_maxrss) / baseline_kib : 0.0,
            c.goal_mib > 0
                ? ("< " + std::to_string(c.goal_mib) + " MiB" + (peak_mib < c.goal_mib ? " met" : " MISSED")).c_str()
                : "-",
            seconds, c.what);
        // A child killed by a signal, for instance for lack of memory, is marked the same way as
        // one with a non-zero exit code.
        std::printf("           -> %s%s\n", WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "[child failed] ",
                    outcome.c_str());
        // Empties the buffer before the next fork; otherwise a child that leaves through std::exit
        // would print the inherited lines again.
        std::fflush(stdout);
    }
    fs::remove_all(folder);
    return 0;
}
