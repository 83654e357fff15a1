#pragma once

// The settings file (workspaces.json) and the agent tokens in the secret store.
//
// The configuration in memory is a json::Object: "workspaces" (array of
// WorkspaceEntry objects: "name", "server", "token", "workspace"),
// "mcp_servers" (array of McpServerEntry objects: "name", "url") and any other
// key a file brought along, all in their order. Every workspace entry in
// memory carries "token"; the file never does once it has been saved: tokens
// live in the secret store, one account per entry.
//
// Tying tokens to entries. Entries have no identifier of their own, so the
// store keeps, beside the workspace list it last loaded or saved, one record
// per entry: where that entry's token lies in the secret store and whether its
// token is known (read at load, or typed in this run) or unknown (the secret
// store could not be read at load; the entry then shows the empty token). The
// records follow the list only if every change that adds, removes or replaces
// a workspace goes through the edit functions below; changing fields of an
// entry in place (its "token" included) needs no call. What the store
// guarantees:
//   - a token is only ever stored for the entry it was read or typed for;
//   - the token of a deleted entry is removed from the secret store by the
//     next successful save;
//   - an unknown token is never overwritten: a save leaves it where it is,
//     reading it first when the entry's account has to change, and fails
//     before writing anything when the secret store still cannot be read;
//   - a failed save puts the tokens it already stored back as they were.
// The account of an entry is derived from its name, server and folder (and its
// rank among entries alike in all three), so after a crash in the middle of a
// save the old file's entries still find their own tokens; only an entry
// identical in those three fields can have received the newer token.
//
// Everything here runs on the UI thread (or the main thread of a program
// without windows). load_config and save_config block it for the file and the
// secret-store calls; a window saves with save_config_async instead, since a
// locked or slow store may take up to a minute to answer.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent/json.h"
#include "local_agent/result.h"
#include "settings/secret_store.h"

class QObject;
class QThread;

namespace settings {

// The servers the workspace dialog offers, in order; the first is the default
// for new workspaces and the fallback for an empty server.
extern const std::array<std::string_view, 3> DEFAULT_SERVERS;

class ConfigStore {
public:
    enum class TokenState {
        read,     // from the file or the secret store at load
        typed,    // set in this run
        unknown,  // the secret store could not be read; the entry shows ""
    };

    // The settings file's path: the folder named by APPDATA (else the home
    // folder), its subfolder "Tarnwick" (created with missing parents), file
    // "workspaces.json". Fails when the folder cannot be created.
    [[nodiscard]] static local_agent::Result<std::string> _get_config_path();

    // Lines about loading and saving go to `out` (standard output by default;
    // a program whose standard output carries other data passes std::cerr).
    explicit ConfigStore(std::string config_file, std::ostream& out = std::cout);
    ConfigStore(std::string config_file, std::unique_ptr<SecretStore> secrets, std::ostream& out = std::cout);
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // The settings file, fixed for the life of the store.
    const std::string CONFIG_FILE;

    // Reads the file and the tokens. A missing file gives {"workspaces": []}
    // silently; an unreadable or misfit file gives the same with the line
    // "加载配置失败 ({path}): {error}", and is set aside by the first save.
    // When the secret store cannot be read, the entries load without tokens
    // (their state is unknown) and one line says why. Call once, first.
    local_agent::json::Object load_config();
    // load_config in two steps, for a window: load_file reads the file now;
    // read_tokens_async reads the tokens the secret store keeps on the
    // store's thread and gives `done` the configuration with them, on the
    // calling thread (not at all when `context` is gone by then; at once when
    // there is nothing to read). Until then loading() is true: entries show
    // no token but the file's, and no edit or save may start.
    local_agent::json::Object load_file();
    void read_tokens_async(const local_agent::json::Object& cfg, QObject* context,
                           std::function<void(local_agent::json::Object)> done);
    bool loading() const { return loading_; }

    // Writes the tokens to the secret store and `cfg` without tokens to the file,
    // replacing it atomically. On failure the line "保存配置失败 ({path}): {error}"
    // and the error; the secret store and the file are as before, `cfg` and the
    // records unchanged. A workspace list whose length no longer matches the
    // records (an entry added or removed past the edit functions) is not saved.
    // The dialogs' pattern:
    //   store.replace_workspace(config, index, entry)  (or append / erase)
    //   store.save_config(config)
    [[nodiscard]] local_agent::Result<void> save_config(const local_agent::json::Object& cfg);

    // save_config of a copy of `cfg`, its secret-store calls and the file
    // write on a thread of the store's own, so the calling thread never
    // waits. `done` gets the outcome on the calling thread (which needs an
    // event loop) once they are through; it is not called when `context` is
    // gone by then, but the store takes the outcome in all the same. Until
    // then saving() is true: the records are those before the save, and no
    // other edit or save may start. A store destroyed meanwhile lets the save
    // finish on its own.
    void save_config_async(const local_agent::json::Object& cfg, QObject* context,
                           std::function<void(local_agent::Result<void>)> done);
    bool saving() const { return saving_; }
    // Asynchronous loads and saves of every store not yet through; for tests.
    static int calls_in_flight() { return in_flight_.load(); }

    // Edits of the workspace list of `cfg` (the configuration this store loaded)
    // that keep every entry tied to its own token. They change memory only;
    // save_config follows. An entry given here should carry "token".
    //
    // Appends; fails (and changes nothing) when `cfg` has no "workspaces" array.
    [[nodiscard]] local_agent::Result<void> append_workspace(local_agent::json::Object& cfg,
                                                             local_agent::json::Object entry);
    // Replaces the entry at `index` by `entry` (the edit dialog's new record).
    // An entry whose token was unknown stays tied to its stored token when the
    // new record's token is still empty. This and erase_workspace fail (and
    // change nothing) when `index` is not a position of the list.
    [[nodiscard]] local_agent::Result<void> replace_workspace(local_agent::json::Object& cfg, std::size_t index,
                                                              local_agent::json::Object entry);
    // Removes the entry at `index`; its stored token goes with the next save.
    //
    // Identity: replace_workspace gives a new record without an "id" the old
    // entry's identity (for an entry from before identities, the one
    // workspace_id gave it, written only when it would change), so a rename
    // keeps what hangs on it: the activity history, the workspace connected
    // at start. New entries get theirs from new_workspace_id.
    [[nodiscard]] local_agent::Result<void> erase_workspace(local_agent::json::Object& cfg, std::size_t index);

    // MCP entries carry no secrets; these only spare callers the bookkeeping of
    // a missing "mcp_servers". remove_mcp_server removes the first entry equal
    // to `entry` (all keys and values) and tells whether there was one.
    static void append_mcp_server(local_agent::json::Object& cfg, local_agent::json::Object entry);
    static bool remove_mcp_server(local_agent::json::Object& cfg, const local_agent::json::Object& entry);

    TokenState token_state(std::size_t index) const;

    // What the last load_config could not use, for a program that tells the
    // user at start. `kept_as`: where the first save moves the file that
    // could not be read (until then it stays where it is, untouched).
    struct LoadProblem {
        std::string error;
        std::string kept_as;
    };
    const std::optional<LoadProblem>& unusable_file() const { return unusable_file_; }
    // Why the tokens could not be read from the secret store (entries then
    // show an unknown token), or nullopt.
    const std::optional<std::string>& unreadable_secrets() const { return unreadable_secrets_; }

    // The entry's stable identity: its "id", or for an entry saved before
    // entries had one, a key made from its name and folder (the one its
    // activity history already uses).
    static std::string workspace_id(const local_agent::json::Object& entry);
    // A new random identity.
    static std::string new_workspace_id();

    // Taking a change back, for a caller whose save failed and who wants memory
    // to match the file again: take a checkpoint before the change (edit
    // functions, MCP functions, fields changed in place), roll_back to it after.
    // Both `cfg` and the records return to their state at the checkpoint, so
    // every token stays tied as before (replacing the new entry by the old one
    // would not do: an unknown token would count as typed empty).
    class Checkpoint {
    private:
        friend class ConfigStore;
        struct Records;
        Checkpoint(local_agent::json::Object cfg, std::shared_ptr<const Records> records);
        local_agent::json::Object cfg_;
        std::shared_ptr<const Records> records_;
    };
    Checkpoint checkpoint(const local_agent::json::Object& cfg) const;
    void roll_back(local_agent::json::Object& cfg, const Checkpoint& checkpoint);

private:
    // What this store knows of one account of the secret store.
    struct Slot {
        enum class Existence { absent, present, unknown } existence = Existence::unknown;
        std::string value;  // when present
    };
    struct EntryRecord {
        TokenState state = TokenState::typed;
        std::string fingerprint;          // of name, server and folder when last tied
        std::optional<std::string> slot;  // account holding its stored token, if any
    };
    struct Target {
        std::string fingerprint;
        std::string account;
    };

    void say(std::string_view line);
    std::string marker_account() const;
    std::string workspace_account(std::string_view fingerprint, int rank) const;
    std::vector<Target> targets_of(const local_agent::json::Object& cfg) const;
    [[nodiscard]] local_agent::Result<void> check_store_readable();
    [[nodiscard]] local_agent::Result<void> write_file(const local_agent::json::Object& cfg);
    [[nodiscard]] local_agent::Result<void> set_aside_broken_file();
    [[nodiscard]] local_agent::Result<void> save_steps(const local_agent::json::Object& cfg);

    // A copy of everything a save reads and changes, to run it on the store's
    // thread, and taking the copy's state back once it is done.
    std::shared_ptr<ConfigStore> twin() const;
    void adopt(const ConfigStore& twin);
    QThread* worker();
    // Runs `work` on a copy on the store's thread, then `taken_in` on the copy
    // here (not at all once this store is gone).
    void run_off_thread(std::function<void(ConfigStore&)> work, std::function<void(ConfigStore&)> taken_in);
    // The tokens kept in the secret store, into `cfg`'s entries, and the records.
    void read_tokens(local_agent::json::Object& cfg);

    std::shared_ptr<SecretStore> secrets_;
    std::ostream* out_;
    std::string file_id_;  // keeps accounts of different settings files apart
    bool broken_file_ = false;
    std::optional<LoadProblem> unusable_file_;
    std::optional<std::string> unreadable_secrets_;
    bool marker_present_ = false;
    std::vector<EntryRecord> entries_;
    std::map<std::string, Slot> slots_;

    bool saving_ = false;
    bool loading_ = false;
    QThread* worker_ = nullptr;
    QObject* receiver_ = nullptr;  // on the calling thread: takes the outcomes in
    static std::atomic<int> in_flight_;
};

}  // namespace settings
