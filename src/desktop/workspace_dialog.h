#pragma once

// The dialog that adds a workspace or edits one: name, server, token, folder
// and the CA file trusted for its server.

#include <optional>

#include <QString>

#include "desktop/editor_dialog.h"
#include "local_agent/json.h"

class QComboBox;
class QLineEdit;

namespace desktop {

class WorkspaceDialog final : public EditorDialog {
public:
    // An index: edit that entry; none: add one.
    WorkspaceDialog(AgentApp& app, std::optional<int> index, const local_agent::json::Object& prefill);

private:
    void choose_folder();
    void choose_ca_file();
    void save();

    AgentApp& app_;
    std::optional<int> index_;
    QString server_prefill_;
    QLineEdit* name_ = nullptr;
    QComboBox* server_ = nullptr;
    QLineEdit* typed_url_ = nullptr;
    QLineEdit* token_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QLineEdit* ca_file_ = nullptr;
    QComboBox* access_ = nullptr;
    local_agent::json::Object prefill_;  // members this dialog does not edit are kept
};

// The card's and the dialog's name of an access level ("完全访问" ...);
// empty for a text that is no level.
QString access_level_label(const QString& level);

// "ws://" or "wss://" followed by a host.
bool is_websocket_url(const QString& text);
// A plain ws:// URL to a host other than this machine.
bool travels_in_the_clear(const QString& server);

}  // namespace desktop
