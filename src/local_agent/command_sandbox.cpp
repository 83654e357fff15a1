#include "local_agent/command_sandbox.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "local_agent/trust_settings.h"

namespace local_agent {
namespace {

namespace fs = std::filesystem;

struct ModeRow {
    CommandConfinement mode;
    std::string_view name;
    std::string_view words;  // for a person
};

constexpr std::array<ModeRow, 3> MODES = {{
    {CommandConfinement::off, "off", "不隔离"},
    {CommandConfinement::writes, "writes", "只可写工作空间"},
    {CommandConfinement::all, "all", "只可读写工作空间"},
}};

const ModeRow& row_of(CommandConfinement mode) {
    for (const ModeRow& row : MODES) {
        if (row.mode == mode) return row;
    }
    return MODES.back();
}

// Owner rights on every folder first, so that a folder a command made
// unreadable or unwritable does not keep its contents from going.
void remove_tree(const std::string& folder) {
    const fs::path root(std::u8string(folder.begin(), folder.end()));
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!ec) return;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
        }
        ec.clear();
    }
    fs::remove_all(root, ec);
}

}  // namespace

std::optional<CommandConfinement> parse_command_confinement(std::string_view text) {
    for (const ModeRow& row : MODES) {
        if (row.name == text) return row.mode;
    }
    return std::nullopt;
}

std::string_view command_confinement_name(CommandConfinement mode) {
    return row_of(mode).name;
}

CommandSandboxReading read_command_sandbox(const json::Object& entry) {
    CommandSandboxReading reading;
    std::vector<json::Value> names;
    for (const ModeRow& row : MODES) names.emplace_back(std::string(row.name));
    const TrustMember mode = read_trust_member(entry, COMMAND_SANDBOX_MEMBER, {names[0], names[1], names[2]}, names[0],
                                               json::Value(std::string(row_of(CommandConfinement::all).name)));
    reading.settings.files = parse_command_confinement(mode.value.as_string()).value_or(CommandConfinement::all);
    if (mode.unusable) reading.unknown_members.emplace_back(COMMAND_SANDBOX_MEMBER);
    const TrustMember network = read_trust_member(
        entry, COMMAND_NETWORK_MEMBER, {json::Value(true), json::Value(false)}, json::Value(true), json::Value(false));
    reading.settings.network = network.value.is_bool() && network.value.as_bool();
    if (network.unusable) reading.unknown_members.emplace_back(COMMAND_NETWORK_MEMBER);
    return reading;
}

void write_command_sandbox(json::Object& entry, const CommandSandboxSettings& settings) {
    const std::string mode(command_confinement_name(settings.files));
    if (settings.files != CommandConfinement::off || entry.contains(COMMAND_SANDBOX_MEMBER)) {
        entry.set(std::string(COMMAND_SANDBOX_MEMBER), json::Value(mode));
    }
    if (!settings.network || entry.contains(COMMAND_NETWORK_MEMBER)) {
        entry.set(std::string(COMMAND_NETWORK_MEMBER), json::Value(settings.network));
    }
}

std::string command_sandbox_summary(const CommandSandboxSettings& settings) {
    std::string text(row_of(settings.files).words);
    if (!settings.network) text += ", 禁止联网";
    return text;
}

Result<std::shared_ptr<const CommandSandbox>> CommandSandbox::open(const CommandSandboxSettings& settings,
                                                                   const std::string& workspace,
                                                                   const KernelSupport& kernel) {
    if (!settings.active()) return make_error(ErrorKind::invalid_value, "no confinement asked for");
    // Checked before the folder is made, so a refusal leaves nothing behind.
    if (auto checked = detail::check_kernel(settings, kernel); !checked) return checked.error();
    process::ChildConfinement child;
    std::vector<std::string> restricted;
    auto folder = detail::make_temporary_folder();
    if (!folder) return folder.error();
    if (auto prepared = detail::prepare_confinement(settings, workspace, *folder, kernel, child, restricted);
        !prepared) {
        detail::release_confinement(child);
        remove_tree(*folder);
        return prepared.error();
    }
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) child.environment.emplace_back(name, *folder);
    return std::shared_ptr<const CommandSandbox>(
        new CommandSandbox(settings, workspace, *folder, kernel.abi, std::move(restricted), std::move(child)));
}

CommandSandbox::CommandSandbox(CommandSandboxSettings settings_in, std::string workspace_in,
                               std::string temporary_folder_in, int abi_in, std::vector<std::string> restricted_in,
                               process::ChildConfinement child)
    : settings(settings_in),
      workspace(std::move(workspace_in)),
      temporary_folder(std::move(temporary_folder_in)),
      abi(abi_in),
      restricted(std::move(restricted_in)),
      child_(std::move(child)) {}

CommandSandbox::~CommandSandbox() {
    detail::release_confinement(child_);
    remove_tree(temporary_folder);
}

void CommandSandbox::remove_temporary_folder() const {
    remove_tree(temporary_folder);
}

std::string CommandSandbox::description() const {
    std::string line = "🔒 命令隔离: " + std::string(command_confinement_name(settings.files));
    if (settings.files != CommandConfinement::off) {
        line += settings.files == CommandConfinement::all ? " (只可读写: " : " (只可写: ";
        line += workspace + ", " + temporary_folder + ")";
    }
    line += settings.network ? ", 联网: 允许" : ", 联网: 禁止 TCP 连接与监听";
    line += "; 内核强制的权利:";
    for (const std::string& name : restricted) line += " " + name;
    line += "; Landlock ABI " + std::to_string(abi);
    return line;
}

}  // namespace local_agent
