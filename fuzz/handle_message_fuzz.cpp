// libFuzzer target for the agent's handling of incoming messages: decode plus
// the routing of _handle_message, on arbitrary bytes. Nothing may crash; a
// message that is not a JSON object is a failure with nothing sent; every
// "exec" gets exactly one result carrying its id, every "ping" one pong, and
// anything else no answer.
//
// Commands are recorded instead of run. The file operations are real, on a
// throw-away workspace folder; run the fuzzer as an unprivileged user.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local_agent/message_handler.h"
#include "local_agent/protocol.h"

namespace {

namespace json = local_agent::json;
using local_agent::MessageHandler;
using local_agent::WorkspaceAccess;

struct Harness {
    std::vector<std::string> sent;
    int commands = 0;
    WorkspaceAccess access;
    MessageHandler handler;

    Harness()
        : handler([this] { return access; }, "fuzz-host",
                  [this](const std::string& text) -> local_agent::Result<void> {
                      sent.push_back(text);
                      return {};
                  },
                  [](const std::string&) {}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "handle-message-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        std::filesystem::create_directories(std::filesystem::path(pattern) / "sub");
        auto sandbox = local_agent::Sandbox::create(pattern);
        if (!sandbox) std::abort();
        access.sandbox = *sandbox;
        access.ops = std::make_shared<const local_agent::FileOperations>(access.sandbox);
        handler.set_run_command([this](const local_agent::FileOperations&, const json::Value&, const json::Value&) {
            ++commands;
            return json::Value(json::Object{{"stdout", ""}, {"stderr", ""}, {"exit_code", 0}});
        });
    }
};

Harness& harness() {
    static Harness h;
    return h;
}

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    h.sent.clear();
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const auto decoded = local_agent::protocol::decode(raw);
    const auto outcome = h.handler._handle_message(raw);

    if (!decoded || !decoded->is_object()) {
        check(!outcome.ok() && h.sent.empty());
        return 0;
    }
    check(outcome.ok() && *outcome == MessageHandler::End::done);
    const json::Value* type = decoded->get("type");
    const std::string kind = type != nullptr && type->is_string() ? type->as_string() : std::string();
    if (kind == "ping") {
        check(h.sent.size() == 1 && h.sent[0] == R"({"type": "pong"})");
    } else if (kind == "exec") {
        check(h.sent.size() == 1);
        const json::Value* id = decoded->get("id");
        json::Value expected_id = id != nullptr ? *id : json::Value("?");
        std::string text = h.sent[0];
        if (id != nullptr && !json::write_as_is(*id) && json::write_as_is(*id, json::NonFinite::python)) {
            // An id holding a number too large for a double goes back the way
            // the peer writes infinity, which the strict reader refuses: check
            // it in place, then the rest as JSON.
            std::string written = "\"id\": ";
            written += *json::write_as_is(*id, json::NonFinite::python);
            const std::size_t at = text.find(written);
            check(at != std::string::npos);
            text.replace(at, written.size(), R"("id": "non-finite")");
            expected_id = json::Value("non-finite");
        }
        const auto result = json::parse(text);
        check(result.ok() && result->is_object());
        check(*result->get("type") == json::Value("result"));
        check(*result->get("id") == expected_id);
        const std::string& status = result->get("status")->as_string();
        check((status == "ok") == (result->get("data") != nullptr));
        check((status == "error") == (result->get("error") != nullptr));
    } else {
        check(h.sent.empty());
    }
    return 0;
}
