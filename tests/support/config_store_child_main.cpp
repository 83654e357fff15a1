// A child process for the configuration-store tests. It runs one store action
// in a process of its own, so a test can take the secret store away (no D-Bus
// session), drop root's rights, or kill it in the middle of a save.
//
//   config_store_child [--as-nobody] [--service NAME] COMMAND
//
// The settings folder comes from APPDATA as usual; the store's lines go to
// standard error. COMMAND:
//   load          print the loaded configuration (ASCII JSON) and one line per
//                 workspace with its token state
//   add-mcp       append an MCP entry and save
//   rename-first  give the first workspace a new name, token as loaded, and save
//   delete-first  delete the first workspace and save
//   retype-first  give the first workspace the token "typed-token" and save
//   retype-roll-back  retype-first; when that save fails, roll the change
//                 back, append an MCP entry and save that
//   save-loop     save config_version(0), (1), ... for ever, printing
//                 "saved K" after each successful save
// Exit status: 0 done, 3 the save failed, 2 usage or set-up failure.

#include <grp.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include <QCoreApplication>

#include "settings/config_store.h"
#include "support/config_versions.h"

namespace {

namespace json = local_agent::json;
using settings::ConfigStore;

const char* state_name(ConfigStore::TokenState state) {
    switch (state) {
        case ConfigStore::TokenState::read:
            return "read";
        case ConfigStore::TokenState::typed:
            return "typed";
        case ConfigStore::TokenState::unknown:
            return "unknown";
    }
    return "?";
}

json::Array& workspaces(json::Object& cfg) {
    return cfg.find("workspaces")->as_array();
}

int saved(ConfigStore& store, const json::Object& cfg) {
    return store.save_config(cfg) ? 0 : 3;
}

[[noreturn]] void save_loop(ConfigStore& store, json::Object& cfg) {
    for (int k = 0;; k = (k + 1) % test_support::CONFIG_VERSION_COUNT) {
        while (!workspaces(cfg).empty()) {
            if (!store.erase_workspace(cfg, 0)) std::exit(2);
        }
        json::Object version = test_support::config_version(k);
        for (const json::Value& entry : version.find("workspaces")->as_array()) {
            if (!store.append_workspace(cfg, entry.as_object())) std::exit(2);
        }
        cfg.set("mcp_servers", *version.find("mcp_servers"));
        cfg.set("note", *version.find("note"));
        if (store.save_config(cfg)) std::cout << "saved " << k << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool as_nobody = false;
    std::string service = "Tarnwick Local Agent";
    std::string command;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--as-nobody") {
            as_nobody = true;
        } else if (arg == "--service" && i + 1 < argc) {
            service = argv[++i];
        } else {
            command = arg;
        }
    }
    if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        std::cerr << "cannot switch to nobody\n";
        return 2;
    }

    QCoreApplication app(argc, argv);
    local_agent::Result<std::string> path = ConfigStore::_get_config_path();
    if (!path) {
        std::cerr << path.error().message << '\n';
        return 2;
    }
    ConfigStore store(path.value(), std::make_unique<settings::KeychainSecretStore>(QString::fromStdString(service)),
                      std::cerr);
    json::Object cfg = store.load_config();

    if (command == "load") {
        local_agent::Result<std::string> text = json::write_ascii(json::Value(cfg));
        if (!text) return 2;
        std::cout << *text << '\n';
        for (std::size_t i = 0; i < workspaces(cfg).size(); ++i) std::cout << state_name(store.token_state(i)) << '\n';
        return 0;
    }
    if (command == "add-mcp") {
        ConfigStore::append_mcp_server(cfg, json::Object{{"name", "子进程"}, {"url", "http://localhost:9000/mcp"}});
        return saved(store, cfg);
    }
    if (command == "retype-roll-back") {
        const ConfigStore::Checkpoint before = store.checkpoint(cfg);
        json::Object entry = workspaces(cfg).at(0).as_object();
        entry.set("token", "typed-token");
        if (!store.replace_workspace(cfg, 0, std::move(entry))) return 2;
        if (store.save_config(cfg)) return 0;
        store.roll_back(cfg, before);
        ConfigStore::append_mcp_server(cfg, json::Object{{"name", "子进程"}, {"url", "http://localhost:9000/mcp"}});
        return saved(store, cfg);
    }
    if (command == "rename-first" || command == "retype-first") {
        const json::Object& old = workspaces(cfg).at(0).as_object();
        const bool rename = command == "rename-first";
        json::Object entry{{"name", old.find("name")->as_string() + (rename ? "-改" : "")},
                           {"server", *old.find("server")},
                           {"token", rename ? *old.find("token") : json::Value("typed-token")},
                           {"workspace", *old.find("workspace")}};
        if (!store.replace_workspace(cfg, 0, std::move(entry))) return 2;
        return saved(store, cfg);
    }
    if (command == "delete-first") {
        if (!store.erase_workspace(cfg, 0)) return 2;
        return saved(store, cfg);
    }
    if (command == "save-loop") save_loop(store, cfg);
    std::cerr << "unknown command\n";
    return 2;
}
