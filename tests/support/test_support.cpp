#include "support/test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#ifdef _WIN32
#include <windows.h>

#include "support/windows_support.h"
#endif

namespace test_support {

local_agent::json::Object parse_object(const std::string& text) {
    auto parsed = local_agent::json::parse(text);
    if (!parsed || !parsed->is_object()) {
        ADD_FAILURE() << "not a JSON object: " << text;
        return {};
    }
    return parsed->as_object();
}

namespace {

#ifdef _WIN32
// An empty value removes the variable here too, whereas setenv below stores it as set but empty.
void set_env(const char* name, const char* value) {
    _putenv_s(name, value);
}
void unset_env(const char* name) {
    _putenv_s(name, "");  // an empty value removes the variable
}
#else
void set_env(const char* name, const char* value) {
    setenv(name, value, 1);
}
void unset_env(const char* name) {
    unsetenv(name);
}
#endif

}  // namespace

TempDir::TempDir() {
#ifdef _WIN32
    // No mkdtemp: a random name, created only when it did not exist.
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            std::filesystem::temp_directory_path() / ("tarnwick-test-" + std::to_string(random() % 1000000000));
        // False means the name is taken, so the next attempt draws another; other errors throw.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
#else
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
#endif
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before increment() descends into this entry, which would fail on a folder that
        // cannot be read. An error left in ec here is overwritten by increment(), so it does not
        // end the loop.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ec);
    }
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view relative, std::string_view bytes) const {
    // UTF-8 names whatever the platform's narrow encoding is.
    const std::filesystem::path file = path_ / std::filesystem::path(std::u8string(relative.begin(), relative.end()));
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

std::string read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied before the change below, which may invalidate the pointer. An unset variable leaves
    // old_ empty, so the destructor removes it again.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
        set_env(name, value->c_str());
    } else {
        unset_env(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        set_env(name_.c_str(), old_->c_str());
    } else {
        unset_env(name_.c_str());
    }
}

std::vector<long> read_pids(const std::filesystem::path& file) {
    std::vector<long> pids;
    std::ifstream in(file);
    long pid = 0;
    while (in >> pid) pids.push_back(pid);
    return pids;
}

#ifdef _WIN32
bool process_alive(long pid) {
    const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return false;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
}

void kill_process(long pid) {
    const HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return;
    TerminateProcess(h, 1);
    CloseHandle(h);
}

std::optional<std::uint64_t> bytes_read_by_process() {
    IO_COUNTERS counters{};
    // Wine answers with zeros: nothing counted is as good as not counted.
    if (!GetProcessIoCounters(GetCurrentProcess(), &counters) || counters.ReadTransferCount == 0) return std::nullopt;
    return counters.ReadTransferCount;
}
#else
bool process_alive(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

void kill_process(long pid) {
    if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

std::optional<std::uint64_t> bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}
#endif

std::string GrowingCommand::exec_message() {
    const local_agent::json::Object request{{"type", "exec"},
                                            {"id", "grow"},
                                            {"action", "run_command"},
                                            {"command", command()},
                                            {"timeout", local_agent::json::Value()}};
    return *local_agent::json::write_as_is(local_agent::json::Value(request));
}

std::string GrowingCommand::command() {
#ifdef _WIN32
    return "\"" + helper_program() + "\" grow grow.txt grow.pid";
#else
    return TEXT;
#endif
}

GrowingCommand::~GrowingCommand() {
    std::ifstream pid_file(folder_ / "grow.pid");
    long pid = 0;
#ifdef _WIN32
    if (pid_file >> pid && pid > 0) kill_process(pid);
#else
    if (pid_file >> pid && pid > 1) ::kill(-static_cast<pid_t>(pid), SIGKILL);
#endif
}

std::uintmax_t GrowingCommand::size() const {
    std::error_code ec;
    // A file that does not exist yet counts as 0 bytes, so started() can poll from the beginning.
    const std::uintmax_t bytes = std::filesystem::file_size(folder_ / "grow.txt", ec);
    return ec ? 0 : bytes;
}

bool GrowingCommand::started(const Wait& wait) const {
    for (int waited = 0; waited < 10000; waited += 20) {
        // Each "x" and its newline take 2 bytes, hence 6 for three lines.
        if (size() >= 6) return true;  // three lines: it runs, and keeps running
        wait(20);
    }
    return false;
}

// The 500 ms window spans about five of the command's 100 ms rounds, so a live one shows growth. A
// command that never ran passes as well, with 0 equal to 0, so check started() first.
bool GrowingCommand::stops_within_a_second(const Wait& wait) const {
    wait(1000);
    const std::uintmax_t after_a_second = size();
    wait(500);
    return size() == after_a_second;
}

}  // namespace test_support
