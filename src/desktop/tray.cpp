/*
 * Keeps a system tray icon in step with the connection and offers the main actions from its menu.
 * Status calls store the state, workspace and text, then apply() draws the icon and tooltip from
 * those fields. The menu works separately: it is filled from the app's config and active workspace
 * when it is about to open, so changes to the workspace list need no call here. Clicks go straight
 * to the app object, which must outlive the tray.
 */
#include "desktop/tray.h"

#include <QAction>
#include <QColor>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "desktop/agent_app.h"
#include "desktop/theme.h"

namespace desktop {

namespace json = local_agent::json;

namespace {

constexpr char IDLE_COLOUR[] = "#8b949e";

// Idle leaves the switch for the last return, which also covers a value outside the enum.
QColor colour_of(Tray::State state) {
    switch (state) {
        case Tray::State::connecting:
            return QColor(QLatin1String(palette::CONNECTING));
        case Tray::State::serving:
            return QColor(QLatin1String(palette::CONNECTED));
        case Tray::State::failed:
            return QColor(QLatin1String(palette::DANGER));
        case Tray::State::idle:
            break;
    }
    return QColor(QLatin1String(IDLE_COLOUR));
}

}  // namespace

Tray::Tray(AgentApp& app) : app_(app), menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
    menu_->setFont(ui_font(10));
    // The menu is the connection's context object, so the lambda and its `this` are dropped when
    // the menu is destroyed.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { rebuild_menu(); });
    // Fills the menu once up front, so it has entries before it is first opened.
    rebuild_menu();
    // The icon does not take ownership of the menu. menu_ is declared before icon_, so the icon is
    // destroyed first and never points to a deleted menu.
    icon_->setContextMenu(menu_.get());
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         // Other reasons, such as the right click that opens the menu, must not
                         // bring up the window.
                         if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                             app_.show_window();
                         }
                     });
    apply();
    icon_->show();
}

// Defined here because the unique_ptr members need the full QMenu and QSystemTrayIcon types, which
// the header only declares.
Tray::~Tray() = default;

QIcon Tray::icon_for(State state) {
    QIcon icon;
    // Each size is drawn on its own, so outline and margin stay whole pixels instead of being
    // scaled. Size 16 gets a pen of 1 and a margin of 1, leaving a circle 14 wide; size 48 gets 4
    // and 4, leaving 40.
    for (const int size : {16, 22, 24, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(QLatin1String(palette::BACKGROUND)), std::max(1, size / 12)));
        painter.setBrush(colour_of(state));
        const int margin = std::max(1, size / 10);
        painter.drawEllipse(QRect(margin, margin, size - 2 * margin, size - 2 * margin));
        // Painting has to finish before the pixmap is copied into the icon.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

Tray::State Tray::state_for(connection::StatusLook look) {
    switch (look) {
        case connection::StatusLook::connecting:
            return State::connecting;
        case connection::StatusLook::connected:
            return State::serving;
        case connection::StatusLook::failed:
            return State::failed;
        case connection::StatusLook::disconnected:
            break;
    }
    return State::idle;
}

void Tray::show_connection_status(const QString& workspace, const QString& text, connection::StatusLook look) {
    state_ = state_for(look);
    workspace_ = workspace;
    status_ = text;
    apply();
}

// Clearing the workspace also switches tooltip() back to the program's name alone.
void Tray::show_idle() {
    state_ = State::idle;
    workspace_.clear();
    status_.clear();
    apply();
}

QString Tray::tooltip() const {
    if (workspace_.isEmpty()) return QStringLiteral("Tarnwick Local Agent");
    return workspace_ + QStringLiteral(": ") + status_;
}

void Tray::apply() {
    icon_->setIcon(icon_for(state_));
    icon_->setToolTip(tooltip());
}

void Tray::notify_hidden() {
    // Counted per Tray object, so closing the window again stays silent. The timeout below is in
    // milliseconds.
    if (notices_ > 0) return;
    ++notices_;
    icon_->showMessage(
        QStringLiteral("Tarnwick Local Agent"),
        QStringLiteral("窗口已关闭，Agent 仍在托盘中运行，连接保持不变。\n从托盘菜单「退出」可结束程序。"),
        icon_for(state_), 8000);
}

void Tray::rebuild_menu() {
    // Deletes the old actions, which the menu owns, and their connections with them; without it
    // each opening would add the entries again.
    menu_->clear();
    QObject::connect(menu_->addAction(QStringLiteral("打开窗口")), &QAction::triggered, menu_.get(),
                     [this] { app_.show_window(); });
    menu_->addSeparator();
    const json::Value* list = app_.config.find("workspaces");
    if (list != nullptr && list->is_array()) {
        const json::Array& entries = list->as_array();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Skipped entries still count in `i`, so the index stays the position in the config's
            // list. If entry 0 is not an object, the first row shown carries index 1.
            if (!entries[i].is_object()) continue;
            const QString name = text_member(entries[i].as_object(), "name", QStringLiteral("未命名"));
            const bool active = app_.active_workspace == i;
            QAction* action =
                menu_->addAction((active ? QStringLiteral("⏹ 断开 ") : QStringLiteral("🔌 连接 ")) + name);
            const int index = static_cast<int>(i);
            // Index and `active` are captured by value, so a click does what its label said when
            // the menu was built.
            QObject::connect(action, &QAction::triggered, menu_.get(), [this, index, active] {
                if (active) {
                    app_._disconnect_and_return();
                } else {
                    app_.connect_from_tray(index);
                }
            });
        }
        // With an empty list the separator above already divides the two fixed entries.
        if (!entries.empty()) menu_->addSeparator();
    }
    QObject::connect(menu_->addAction(QStringLiteral("退出")), &QAction::triggered, menu_.get(),
                     [this] { app_.quit(); });
}

}  // namespace desktop
