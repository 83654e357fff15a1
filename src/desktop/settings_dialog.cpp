/*
 * Edits the tray, login start, automatic connection and reconnect settings. The constructor fills
 * the widgets from the configuration, except for login start, which it asks the platform about.
 * save() registers a changed login start with the platform first, then writes the settings into
 * the configuration and passes them to save_change. The running controller learns the new retry
 * choice only once the save has succeeded.
 */
#include "desktop/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QListView>
#include <QPushButton>
#include <QVBoxLayout>

#include "connection/connection_controller.h"
#include "desktop/agent_app.h"
#include "desktop/autostart.h"
#include "desktop/theme.h"
#include "settings/app_settings.h"

namespace desktop {

namespace json = local_agent::json;

SettingsDialog::SettingsDialog(AgentApp& app) : EditorDialog(app.root, QStringLiteral("设置")), app_(app) {
    const settings::AppSettings current = settings::read_app_settings(app.config);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 0, 24, 0);
    column->setSpacing(0);

    // Adds each box to the column as it is made, so the order of the calls is the order on screen.
    const auto check = [&](const QString& text, const char* name, bool on) {
        auto* box = new QCheckBox(text, this);
        box->setObjectName(QLatin1String(name));
        box->setFont(ui_font(10));
        set_role(box, "setting");
        box->setChecked(on);
        column->addSpacing(12);
        column->addWidget(box);
        return box;
    };
    column->addSpacing(4);
    keep_in_tray_ = check(QStringLiteral("关闭窗口时保留在托盘"), "keep_in_tray", current.keep_in_tray);
    // What the platform has, which the user may have changed outside the program.
    start_at_login_ = check(QStringLiteral("登录时启动"), "start_at_login", autostart::is_enabled());

    column->addSpacing(14);
    column->addWidget(label(QStringLiteral("启动时自动连接"), "field_label", this), 0, Qt::AlignLeft);
    column->addSpacing(2);
    auto_connect_ = new QComboBox(this);
    auto_connect_->setObjectName(QStringLiteral("auto_connect"));
    // With a list view of its own, the popup follows the item rules of the style sheet, such as
    // their padding.
    auto_connect_->setView(new QListView(auto_connect_));
    auto_connect_->setFont(ui_font(10));
    set_role(auto_connect_, "server_choice");
    // Index 0 stands for no automatic connection and carries no data; save() relies on every
    // workspace sitting at 1 or above.
    auto_connect_->addItem(QStringLiteral("（不自动连接）"));
    if (const json::Value* list = app.config.find("workspaces"); list != nullptr && list->is_array()) {
        for (const json::Value& entry : list->as_array()) {
            if (!entry.is_object()) continue;
            // Chosen by identity, so a later rename keeps the choice.
            const QString name = text_member(entry.as_object(), "name", QStringLiteral("未命名"));
            // The name is only shown, while the identity travels as the item's data, so two
            // workspaces with the same name stay distinct.
            auto_connect_->addItem(name,
                                   QString::fromStdString(settings::ConfigStore::workspace_id(entry.as_object())));
        }
    }
    if (current.auto_connect) {
        const QString wanted = QString::fromStdString(*current.auto_connect);
        // findData gives -1 when nothing matches, for example when the workspace has been removed.
        // If the name search fails too, -1 is raised to 0 and no automatic connection is selected.
        // A workspace found by name is stored by identity at the next save.
        int found = auto_connect_->findData(wanted);
        // A file from before identities names the workspace.
        if (found < 1) found = auto_connect_->findText(wanted, Qt::MatchExactly);
        auto_connect_->setCurrentIndex(std::max(found, 0));
    }
    column->addWidget(auto_connect_);
    retry_forever_ = check(QStringLiteral("一直重连"), "retry_forever", current.retry_forever);
    retry_forever_->setToolTip(QStringLiteral("自动重连 10 次仍失败后继续重连，间隔逐渐加长（最长约 5 分钟）"));

    column->addSpacing(18);
    add_cancel_and_save(column, [this] { save(); });

    // Comes last, since it measures the finished column.
    fix_size(400, 240);
}

void SettingsDialog::save() {
    // Starts from the current settings, not an empty set, so a member this dialog does not edit
    // keeps its value.
    settings::AppSettings chosen = settings::read_app_settings(app_.config);
    chosen.keep_in_tray = keep_in_tray_->isChecked();
    chosen.start_at_login = start_at_login_->isChecked();
    chosen.retry_forever = retry_forever_->isChecked();
    chosen.auto_connect.reset();
    if (auto_connect_->currentIndex() > 0) chosen.auto_connect = auto_connect_->currentData().toString().toStdString();

    // Compares with the platform's state, not the stored setting, so the registration is touched
    // only when it really differs. On failure the method returns before the configuration is
    // changed: there is nothing to roll back, and the dialog stays open.
    if (chosen.start_at_login != autostart::is_enabled()) {
        const local_agent::Result<void> registered =
            autostart::set_enabled(chosen.start_at_login, QCoreApplication::applicationFilePath());
        if (!registered) {
            app_.prompts->error(this, QStringLiteral("错误"),
                                QStringLiteral("保存失败:\n") + QString::fromStdString(registered.error().message));
            return;
        }
    }
    // Has to precede write_app_settings, or a roll-back would restore the new values.
    const settings::ConfigStore::Checkpoint before = app_.store.checkpoint(app_.config);
    settings::write_app_settings(app_.config, chosen);
    // `forever` is copied because `chosen` is gone when the save ends, and the dialog's check box
    // may be too.
    save_change(app_, before, {},
                [&app = app_, forever = chosen.retry_forever] { app.controller->set_retry_forever(forever); });
}

}  // namespace desktop
