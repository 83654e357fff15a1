/*
 * Shows a form for a name and a URL and appends them to the configuration as one MCP server entry.
 * The change is made in memory first, and EditorDialog::save_change then stores it or takes it
 * back. Once it is stored, the main window's list is refreshed and the dialog closes.
 */
#include "desktop/mcp_dialog.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/agent_app.h"
#include "desktop/theme.h"

namespace desktop {

namespace json = local_agent::json;

McpDialog::McpDialog(AgentApp& app) : EditorDialog(app.root, QStringLiteral("添加 MCP Server")), app_(app) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 0, 20, 0);
    column->setSpacing(0);

    column->addSpacing(16);
    column->addWidget(label(QStringLiteral("名称"), "mcp_label", this), 0, Qt::AlignLeft);
    column->addSpacing(2);
    name_ = entry("mcp_entry", "name", mono_font(11), this);
    column->addWidget(name_);

    column->addSpacing(12);
    column->addWidget(label(QStringLiteral("URL (本地地址，如 http://localhost:9000/mcp)"), "mcp_label", this), 0,
                      Qt::AlignLeft);
    column->addSpacing(2);
    url_ = entry("mcp_entry", "url", mono_font(11), this);
    url_->setText(QStringLiteral("http://localhost:"));
    column->addWidget(url_);

    column->addSpacing(14);
    // Made directly, not by add_cancel_and_save, so `save_button_` stays null and save_change
    // leaves this button as it is. A click while a save is pending gets the busy note from
    // save_or_take_back.
    QPushButton* save = button(QStringLiteral("保存"), "mcp_save", "20/6", ui_font(10, true), this);
    QObject::connect(save, &QPushButton::clicked, this, [this] { this->save(); });
    column->addWidget(save, 0, Qt::AlignHCenter);
    // Room below the button, as in the workspace dialog, rather than the
    // button on the bottom edge.
    column->addSpacing(12);
    column->addStretch(1);

    fix_size(460, 180);
    // The dialog itself holds the focus, so no entry has it at first.
    setFocus();
}

void McpDialog::save() {
    const std::string name = trimmed(name_);
    const std::string url = trimmed(url_);
    // With either entry blank the click does nothing and the dialog stays open.
    if (name.empty() || url.empty()) return;
    // Taken before the append, so a roll-back removes the new entry.
    const settings::ConfigStore::Checkpoint before = app_.store.checkpoint(app_.config);
    settings::ConfigStore::append_mcp_server(app_.config, json::Object{{"name", name}, {"url", url}});
    // Captures the app, not `this`, because the dialog may be gone when the save ends.
    save_change(app_, before, {}, [&app = app_] { app._refresh_mcp_list(); });
}

}  // namespace desktop
