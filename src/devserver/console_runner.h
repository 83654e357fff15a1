#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "devserver/dev_server.h"

namespace devserver {

// Carries console lines to the agent and prints its answers. Typed lines go
// out at once; script lines go one after another, each after the answer to
// the previous one, once an agent has registered.
class ConsoleRunner : public QObject {
    Q_OBJECT

public:
    // Receives text of whole lines, each ending in a line break.
    using Output = std::function<void(const std::string&)>;

    ConsoleRunner(DevServer& server, Output output, QObject* parent = nullptr);

    void handle_line(const std::string& line);
    void run_script(std::vector<std::string> lines);

Q_SIGNALS:
    // "quit" typed, or the script ended (0) or lost its agent (1).
    void quit_requested(int exit_code);

private:
    enum class Awaiting { nothing, result, pong };

    // False when the line sent nothing that needs an answer.
    bool carry_out(const std::string& line);
    void next_script_line();
    void on_result(const json::Value& result);
    void on_pong();
    void on_agent_disconnected();

    DevServer& server_;
    Output output_;
    bool scripted_ = false;
    std::deque<std::string> script_;
    Awaiting awaiting_ = Awaiting::nothing;
    std::optional<std::string> awaited_id_;  // empty: any result
};

}  // namespace devserver
