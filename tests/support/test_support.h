#pragma once

// Helpers shared by the tests: temporary folders and file fixtures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent/json.h"

namespace test_support {

// The JSON object in `text`; a test failure and an empty object when it is not one.
local_agent::json::Object parse_object(const std::string& text);

// A fresh folder below the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes bytes to a file below the folder, creating parent folders.
    std::filesystem::path write(std::string_view relative, std::string_view bytes) const;

private:
    std::filesystem::path path_;
};

std::string read_bytes(const std::filesystem::path& file);

// Sets (or, given nullopt, removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Writes the settings file the program reads when APPDATA names `appdata`.
inline void write_settings(const TempDir& appdata, std::string_view text) {
    appdata.write("Tarnwick/workspaces.json", text);
}

// A settings folder of the test's own: APPDATA points at a fresh folder for
// the object's life, so nothing of this machine's settings is read or written.
// Fixtures derive from it, so members they add after it see APPDATA set.
class SettingsFolder {
protected:
    void write_settings(std::string_view text) const { test_support::write_settings(dir, text); }

    TempDir dir;
    ScopedEnv appdata{"APPDATA", dir.str()};
};

// A command that appends a line to grow.txt in its working folder every
// 100 ms until it is killed, and notes its process group in grow.pid so that
// a test that fails still ends it.
// A command that leaves processes every way a shell can: a background job, a
// double fork, a new session, nohup; each writes its pid to pids.txt, so does
// the shell, which then grows grow.txt until it is ended.
inline constexpr const char* LEAVING_COMMAND =
    "sleep 300 >/dev/null 2>&1 & echo $! >> pids.txt; "
    "(sh -c 'sleep 300 >/dev/null 2>&1 & echo $! >> pids.txt' &); "
    "setsid sh -c 'echo $$ >> pids.txt; exec sleep 300' >/dev/null 2>&1 & "
    "nohup sleep 300 >/dev/null 2>&1 & echo $! >> pids.txt; "
    "echo $$ >> pids.txt; while :; do echo x >> grow.txt; sleep 0.1; done";
inline constexpr std::size_t LEAVING_PROCESSES = 5;
// The pids a LEAVING_COMMAND wrote so far, and whether one still runs (a
// zombie has ended); kill_process ends one that a failed test left.
std::vector<long> read_pids(const std::filesystem::path& file);
bool process_alive(long pid);
void kill_process(long pid);
// Bytes this process has read through read calls, files and sockets alike;
// nullopt where the system does not count them.
std::optional<std::uint64_t> bytes_read_by_process();

class GrowingCommand {
public:
    static constexpr const char* TEXT = "echo $$ > grow.pid; while :; do echo x >> grow.txt; sleep 0.1; done";
    // TEXT, or on Windows the helper program's "grow" that does the same.
    static std::string command();
    // The exec message that runs it, id "grow", with no time limit.
    static std::string exec_message();

    explicit GrowingCommand(std::filesystem::path folder) : folder_(std::move(folder)) {}
    ~GrowingCommand();
    GrowingCommand(const GrowingCommand&) = delete;
    GrowingCommand& operator=(const GrowingCommand&) = delete;

    // wait(ms) lets the caller's event loop run meanwhile.
    using Wait = std::function<void(int ms)>;
    // The file has begun to grow (within 10 s).
    bool started(const Wait& wait) const;
    // Its size one second from now equals its size half a second later.
    bool stops_within_a_second(const Wait& wait) const;

private:
    std::uintmax_t size() const;
    std::filesystem::path folder_;
};

}  // namespace test_support
