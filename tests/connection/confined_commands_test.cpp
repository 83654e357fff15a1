// A workspace whose commands are confined, from its settings entry to the
// server's requests: the check before connecting, the log line, a command the
// server runs, and the temporary folder's end with the connection.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "connection/connection_controller.h"
#include "connection/workspace_attempt.h"
#include "devserver/dev_server.h"
#include "local_agent/command_sandbox.h"
#include "support/connection_support.h"
#include "support/test_support.h"

namespace {

using namespace connection_test;
using connection::AttemptProblem;
using connection::ConnectionController;
using connection::ControllerOptions;
namespace fs = std::filesystem;

const std::string TOKEN = "confined-token";

// Gives each test a scratch root with two sibling folders: "ws", which the entry names as the
// workspace, and "outside", which the confined commands must not be able to change.
class ConfinedCommands : public ::testing::Test {
protected:
    ConfinedCommands() {
        fs::create_directories(root.path() / "ws");
        root.write("outside/keep.txt", "kept\n");
    }

    // Only the server address varies between tests. The rest asks for "writes" confinement with
    // networking off, so the check has two demands to satisfy.
    json::Object entry(const std::string& server) const {
        return json::Object{{"name", "c"},
                            {"server", server},
                            {"token", TOKEN},
                            {"workspace", (root.path() / "ws").string()},
                            {"command_sandbox", "writes"},
                            {"command_network", false}};
    }

    test_support::TempDir root;
};

TEST_F(ConfinedCommands, a_kernel_that_cannot_enforce_the_entry_refuses_the_connection) {
    const connection::AttemptInputs inputs = connection::attempt_inputs(entry("ws://127.0.0.1:1"), json::Object{});
    EXPECT_EQ(inputs.commands, (local_agent::CommandSandboxSettings{local_agent::CommandConfinement::writes, false}));
    // Passing a KernelSupport by pointer lets the refusal be tested whatever the machine's own
    // kernel can do. The reason given here comes back at the end of the problem message.
    const local_agent::KernelSupport none{0, "内核不支持 Landlock"};
    const connection::AttemptCheck without = connection::check_attempt(inputs, &none);
    EXPECT_EQ(without.problem, AttemptProblem::unconfinable_commands);
    EXPECT_EQ(without.message, "无法启用命令隔离: 内核不支持 Landlock");
    EXPECT_FALSE(without.access.ops);
    // This support carries no error text, yet the check still refuses, because the entry sets
    // command_network to false and that part cannot be enforced.
    const local_agent::KernelSupport no_network{3, ""};
    const connection::AttemptCheck old = connection::check_attempt(inputs, &no_network);
    EXPECT_EQ(old.problem, AttemptProblem::unconfinable_commands);
    EXPECT_NE(old.message.find("无法禁止命令联网"), std::string::npos) << old.message;
}

TEST_F(ConfinedCommands, the_server_s_commands_run_confined_and_the_temporary_folder_ends_with_the_connection) {
    devserver::DevServer::Options options;
    options.token = TOKEN;
    devserver::DevServer reference(options);
    std::vector<json::Value> results;
    QObject::connect(&reference, &devserver::DevServer::result_received, &reference,
                     [&results](const json::Value& result) { results.push_back(result); });
    // Listening comes before the entry is built, because the entry takes its address from url().
    ASSERT_TRUE(reference.listen());

    const connection::AttemptInputs inputs =
        connection::attempt_inputs(entry(reference.url().toString().toStdString()), json::Object{});
    connection::AttemptCheck check = connection::check_attempt(inputs);
    ASSERT_EQ(check.problem, AttemptProblem::none) << check.message;
    ASSERT_TRUE(check.access.ops && check.access.ops->commands());
    // Kept as a separate string because check.access is moved into the controller below, while the
    // path is still needed after the controller is gone.
    const std::string folder = check.access.ops->commands()->temporary_folder;
    EXPECT_TRUE(fs::is_directory(folder));

    // Declared outside the block so that it outlives the controller, which is given a pointer to
    // it.
    RecordingView view;
    ConnectionController::InputsSource source = [inputs] { return inputs; };
    {
        ControllerOptions controller_options;
        controller_options.reconnect_announce_ms = 600000;
        controller_options.loop.timings.close_timeout_ms = 1000;
        ConnectionController controller(controller_options);
        controller.set_view(&view);
        controller._connect_workspace(source, std::move(check.access));
        ASSERT_TRUE(wait_until([&] { return controller.connected.load(); }));
        // Matched by prefix because the writable paths that follow differ from run to run.
        EXPECT_EQ(view.count_prefix("🔒 命令隔离: writes (只可写: "), 1);
        EXPECT_EQ(view.count_prefix("正在连接 "), 1);

        const std::string outside = (root.path() / "outside").string();
        // Three writes in one command: into the workspace, outside it and into $TMPDIR. The
        // semicolons matter: with "&&" the refused second write would stop the third from running.
        auto id = reference.send_exec(json::Object{
            {"action", "run_command"},
            {"command", "echo made > inside.txt; echo x >> '" + outside + "/keep.txt'; echo t > \"$TMPDIR/t\""}});
        ASSERT_TRUE(id.ok());
        ASSERT_TRUE(wait_until([&] { return !results.empty(); }));
        const json::Object& data = results[0].as_object().find("data")->as_object();
        EXPECT_NE(data.find("stderr")->as_string().find("Permission denied"), std::string::npos);
        EXPECT_EQ(test_support::read_bytes(root.path() / "ws/inside.txt"), "made\n");
        // Had the append got through, the file would read "kept\nx\n".
        EXPECT_EQ(test_support::read_bytes(root.path() / "outside/keep.txt"), "kept\n");
        // Shows that the command's TMPDIR is the very folder the check made before connecting.
        EXPECT_TRUE(fs::exists(fs::path(folder) / "t"));

        // The connection is ended and the workers are waited for before the block closes and
        // destroys the controller.
        controller._disconnect();
        controller._release();
        ASSERT_TRUE(wait_workers_gone());
    }
    // Checked only after the block, once the controller that took over the access is destroyed.
    // The moved-from check is still in scope, so it must not be what keeps the folder alive.
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
