#include "local_agent/message_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "local_agent/file_operations.h"
#include "support/test_support.h"

namespace json = local_agent::json;
using local_agent::MessageHandler;

namespace {

// A handler over a real workspace that keeps what it sends.
class MessageHandlerTest : public ::testing::Test {
protected:
    MessageHandlerTest()
        : sandbox(*local_agent::Sandbox::create(ws.str())),
          ops(std::make_shared<const local_agent::FileOperations>(sandbox)),
          handler(
              [this] {
                  return local_agent::WorkspaceAccess{sandbox, ops, nullptr, nullptr, nullptr};
              },
              "host",
              [this](const std::string& text) -> local_agent::Result<void> {
                  sent.push_back(text);
                  return {};
              },
              [](const std::string&) {}) {}

    // The answer to one request, or the handler's failure.
    std::string answer(const std::string& request) {
        sent.clear();
        const auto end = handler._handle_message(request);
        if (!end) return "failed: " + end.error().message;
        return sent.size() == 1 ? sent[0] : "sent " + std::to_string(sent.size());
    }

    test_support::TempDir ws;
    std::shared_ptr<const local_agent::Sandbox> sandbox;
    std::shared_ptr<const local_agent::FileOperations> ops;
    std::vector<std::string> sent;
    MessageHandler handler;
};

// Numbers beyond a double are infinity, as the peer reads them; each request
// gets the answer it would get there, and nothing ends the connection.
TEST_F(MessageHandlerTest, numbers_beyond_a_double_get_the_answer_the_peer_gives) {
    struct Case {
        std::string request;
        std::string answer;
    };
    const std::vector<Case> cases = {
        // An infinite limit is no limit.
        {R"J({"type": "exec", "id": 1, "action": "run_command", "command": "echo hi", "timeout": 1e400})J",
         R"J({"type": "result", "id": 1, "status": "ok", "data": {"stdout": "hi\n", "stderr": "", "exit_code": 0}})J"},
        {R"J({"type": "exec", "id": 2, "action": "run_command", "command": "echo hi", "timeout": -1e400})J",
         R"J({"type": "result", "id": 2, "status": "ok", "data": {"stdout": "", "stderr": "命令超时 (-infs)", "exit_code": -1}})J"},
        {R"J({"type": "exec", "id": 3, "action": "read_file", "path": "f.txt", "offset": 1E999, "limit": 1})J",
         R"J({"type": "result", "id": 3, "status": "error", "error": "无法将无穷大转换为整数"})J"},
        // The id goes back as the peer writes infinity.
        {R"J({"type": "exec", "id": -1e400, "action": "file_info", "path": "none"})J",
         R"J({"type": "result", "id": -Infinity, "status": "ok", "data": {"path": "none", "exists": false}})J"},
    };
    ws.write("f.txt", "x\n");
    for (const Case& c : cases) EXPECT_EQ(answer(c.request), c.answer) << c.request;
}

// A request of 60,000 folders' depth is answered with the system's error.
TEST_F(MessageHandlerTest, deep_path_is_answered) {
    std::string deep;
    for (int i = 0; i < 60000; ++i) deep += "a/";
    const std::string reply =
        answer(R"J({"type": "exec", "id": 7, "action": "write_file", "path": ")J" + deep + R"J(f", "content": "x"})J");
    const std::string prefix = R"J({"type": "result", "id": 7, "status": "error", "error": "File name too long: )J";
    EXPECT_EQ(reply.substr(0, prefix.size()), prefix) << reply.substr(0, 200);
}

// Answers built in place (as the connection sends them) are those built
// whole: read_file streams its text and list_dir its records into the frame.
TEST_F(MessageHandlerTest, answers_built_in_place_equal_those_built_whole) {
    ws.write("d/b.txt", "bee\n");
    ws.write("d/a \"quoted\".txt", "a");
    ws.write("d/sub/x", "");
    ws.write("d/\xFFraw", "12345");
    ws.write("d/\xFEraw", "1");
    ws.write("big.txt", std::string(3000, 'x') + "\n你好\n");
    std::filesystem::create_directory(ws.path() / "empty");
    std::vector<std::string> in_place;
    handler.set_send_message([&](local_agent::MessageBuffer&& message) -> local_agent::Result<void> {
        in_place.emplace_back(message.view());
        return {};
    });
    MessageHandler whole(
        [this] {
            return local_agent::WorkspaceAccess{sandbox, ops, nullptr, nullptr, nullptr};
        },
        "host",
        [this](const std::string& text) -> local_agent::Result<void> {
            sent.push_back(text);
            return {};
        },
        [](const std::string&) {});
    const std::vector<std::string> requests = {
        R"J({"type": "exec", "id": 1, "action": "list_dir", "path": "d"})J",
        R"J({"type": "exec", "id": "s", "action": "list_dir"})J",
        R"J({"type": "exec", "id": null, "action": "list_dir", "path": "empty"})J",
        R"J({"type": "exec", "id": 2, "action": "list_dir", "path": "missing"})J",
        R"J({"type": "exec", "id": 3, "action": "list_dir", "path": "big.txt"})J",
        R"J({"type": "exec", "id": 4, "action": "list_dir", "path": 0})J",
        R"J({"type": "exec", "id": 5, "action": "list_dir", "path": 7})J",
        R"J({"type": "exec", "id": 6, "action": "list_dir", "path": "../outside"})J",
        R"J({"type": "exec", "id": "\ud800", "action": "list_dir", "path": "d"})J",
        R"J({"type": "exec", "id": 7, "action": "read_file", "path": "big.txt"})J",
        R"J({"type": "exec", "id": 8, "action": "read_file", "path": "big.txt", "offset": 2})J",
    };
    for (const std::string& request : requests) {
        in_place.clear();
        sent.clear();
        ASSERT_TRUE(handler._handle_message(request).ok()) << request;
        ASSERT_TRUE(whole._handle_message(request).ok()) << request;
        ASSERT_EQ(in_place.size(), 1u) << request;
        ASSERT_EQ(sent.size(), 1u) << request;
        EXPECT_EQ(in_place[0], sent[0]) << request;
    }
}

}  // namespace
