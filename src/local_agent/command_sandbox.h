#pragma once

// Commands confined to the workspace. A workspace may ask that the commands
// the server runs write only inside the folder and a temporary folder of the
// connection ("writes"), also read only there and in the system's own folders
// ("all"), and open no TCP connection and listen on no TCP port. The
// operating system enforces it on the command's process before the
// interpreter starts, so everything the command starts inherits it (Linux:
// Landlock). What the kernel cannot enforce is refused, never weakened.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent/json.h"
#include "local_agent/process.h"
#include "local_agent/result.h"

namespace local_agent {

enum class CommandConfinement {
    off,     // commands have the user's rights
    writes,  // writes only in the workspace and the temporary folder
    all,     // reads too, besides the system's program, library and setting folders
};

// "off", "writes", "all"; nullopt for anything else.
std::optional<CommandConfinement> parse_command_confinement(std::string_view text);
std::string_view command_confinement_name(CommandConfinement mode);

struct CommandSandboxSettings {
    CommandConfinement files = CommandConfinement::off;
    bool network = true;  // false: no TCP connect or bind

    bool active() const { return files != CommandConfinement::off || !network; }
    friend bool operator==(const CommandSandboxSettings&, const CommandSandboxSettings&) = default;
};

// The members of a workspace entry that hold the settings.
inline constexpr std::string_view COMMAND_SANDBOX_MEMBER = "command_sandbox";
inline constexpr std::string_view COMMAND_NETWORK_MEMBER = "command_network";

struct CommandSandboxReading {
    CommandSandboxSettings settings;
    // Members whose value this version does not know (or of another type);
    // each one reads as its strictest value ("all", false).
    std::vector<std::string> unknown_members;
};

// "command_sandbox" (text; absent: off) and "command_network" (boolean;
// absent: true) of a workspace entry, failing closed.
CommandSandboxReading read_command_sandbox(const json::Object& entry);
// Stores the settings in the entry; a member at its default is left out,
// unless the entry already had it.
void write_command_sandbox(json::Object& entry, const CommandSandboxSettings& settings);

// Short words for a person: "只可写工作空间, 禁止联网"; "不隔离" when off.
std::string command_sandbox_summary(const CommandSandboxSettings& settings);

// What the kernel offers for confinement. `abi` is the Landlock version, 0
// when there is none; `reason` then says why.
struct KernelSupport {
    int abi = 0;
    std::string reason;
};
// Asks the running kernel. Tests stand for an older one through
// CommandSandbox::open's parameter instead.
KernelSupport probe_kernel();

class CommandSandbox {
public:
    // Prepares the confinement of the commands run in `workspace` (an existing
    // folder): a private temporary folder and the rule set the command's
    // process takes on. Fails with a text that says why when `kernel` cannot
    // enforce all of `settings` (which must be active()).
    [[nodiscard]] static Result<std::shared_ptr<const CommandSandbox>> open(const CommandSandboxSettings& settings,
                                                                            const std::string& workspace,
                                                                            const KernelSupport& kernel);
    [[nodiscard]] static Result<std::shared_ptr<const CommandSandbox>> open(const CommandSandboxSettings& settings,
                                                                            const std::string& workspace) {
        return open(settings, workspace, probe_kernel());
    }

    // Removes the temporary folder with everything in it.
    ~CommandSandbox();
    CommandSandbox(const CommandSandbox&) = delete;
    CommandSandbox& operator=(const CommandSandbox&) = delete;

    const CommandSandboxSettings settings;
    const std::string workspace;
    // Given to commands as TMPDIR, TEMP and TMP.
    const std::string temporary_folder;
    const int abi;
    // The kernel's names of the rights it refuses outside the allowed folders
    // (and "tcp_bind", "tcp_connect"; "scope_signal", ... for what else it
    // enforces), as in force.
    const std::vector<std::string> restricted;

    // Removes it ahead of the destructor, for a program that ends without
    // running destructors.
    void remove_temporary_folder() const;

    // The log line: "🔒 命令隔离: " and what is in force.
    std::string description() const;
    // For the process runner.
    const process::ChildConfinement& child() const { return child_; }

private:
    CommandSandbox(CommandSandboxSettings settings, std::string workspace, std::string temporary_folder, int abi,
                   std::vector<std::string> restricted, process::ChildConfinement child);

    process::ChildConfinement child_;
};

namespace detail {
// Per platform: the refusal when `kernel` cannot enforce all of `settings`.
[[nodiscard]] Result<void> check_kernel(const CommandSandboxSettings& settings, const KernelSupport& kernel);
// Per platform: fills the rule set of
// `child` (its environment is set by the caller) and the names of what is
// enforced, after check_kernel passed.
[[nodiscard]] Result<void> prepare_confinement(const CommandSandboxSettings& settings, const std::string& workspace,
                                               const std::string& temporary_folder, const KernelSupport& kernel,
                                               process::ChildConfinement& child, std::vector<std::string>& restricted);
// Per platform: closes what prepare_confinement opened.
void release_confinement(process::ChildConfinement& child);
// Per platform: a private folder for the commands' temporary files.
[[nodiscard]] Result<std::string> make_temporary_folder();
}  // namespace detail

}  // namespace local_agent
