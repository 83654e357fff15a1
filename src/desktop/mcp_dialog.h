#pragma once

// The dialog that adds an MCP server entry: a name and a URL.

#include "desktop/editor_dialog.h"

class QLineEdit;

namespace desktop {

class McpDialog final : public EditorDialog {
public:
    explicit McpDialog(AgentApp& app);

private:
    void save();

    AgentApp& app_;
    QLineEdit* name_ = nullptr;
    QLineEdit* url_ = nullptr;
};

}  // namespace desktop
