#include "desktop/tray.h"

#include <utility>

#include <QAction>
#include <QColor>
#include <QFontMetrics>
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
    menu_->setToolTipsVisible(true);
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { rebuild_menu(); });
    rebuild_menu();
    icon_->setContextMenu(menu_.get());
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, icon_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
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
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        // The mark drawn for the nearest size at or above this one.
        int source = 16;
        while (source < size && source < 256) source = source < 64 ? source + 16 : source * 2;
        QPixmap pixmap = QPixmap(QStringLiteral(":/icons/tarnwick-agent-%1.png").arg(source));
        if (source != size) pixmap = pixmap.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (pixmap.isNull()) {
            pixmap = QPixmap(size, size);
            pixmap.fill(Qt::transparent);
        }
        // The status as a badge in the top right corner, ringed in the
        // window's background so it stands apart from the mark's own colours.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(QColor(QLatin1String(palette::BACKGROUND)), std::max(1, size / 16)));
        painter.setBrush(colour_of(state));
        painter.drawEllipse(badge_rect(size));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QRect Tray::badge_rect(int size) {
    const int diameter = std::max(6, size * 9 / 20);
    return {size - diameter, 0, diameter, diameter};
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

const QIcon& Tray::cached_icon(State state) {
    QIcon& icon = icons_.at(static_cast<std::size_t>(state));
    if (icon.isNull()) icon = icon_for(state);
    return icon;
}

void Tray::apply() {
    icon_->setIcon(cached_icon(state_));
    icon_->setToolTip(tooltip());
}

void Tray::notify_hidden() {
    if (notices_ > 0) return;
    ++notices_;
    icon_->showMessage(
        QStringLiteral("Tarnwick Local Agent"),
        QStringLiteral("窗口已关闭，Agent 仍在托盘中运行，连接保持不变。\n从托盘菜单「退出」可结束程序。"),
        cached_icon(state_), 8000);
}

std::function<void()> Tray::acting(std::function<void()> action) {
    return [this, action = std::move(action)] {
        ++acting_;
        action();
        --acting_;
    };
}

void Tray::rebuild_menu() {
    // An entry still acting (a question it asked waits for its answer, and the
    // menu opened again meanwhile) must not be deleted under itself; while a
    // question waits, every entry only brings it forward anyway.
    if (acting_ > 0) return;
    menu_->clear();
    QObject::connect(menu_->addAction(QStringLiteral("打开窗口")), &QAction::triggered, menu_.get(),
                     acting([this] { app_.show_window(); }));
    menu_->addSeparator();
    const json::Value* list = app_.config.find("workspaces");
    if (list != nullptr && list->is_array()) {
        const json::Array& entries = list->as_array();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!entries[i].is_object()) continue;
            const QString name = text_member(entries[i].as_object(), "name", QStringLiteral("未命名"));
            const bool active = app_.active_workspace == i;
            const QString verb = active ? QStringLiteral("⏹ 断开 ") : QStringLiteral("🔌 连接 ");
            // A long name is cut in the middle, where two names of one pattern
            // differ least often; the tooltip gives it whole.
            const QFontMetrics metrics(menu_->font());
            QAction* action = menu_->addAction(
                verb + metrics.elidedText(name, Qt::ElideMiddle, MENU_TEXT_WIDTH - metrics.horizontalAdvance(verb)));
            action->setToolTip(verb + name);
            const int index = static_cast<int>(i);
            QObject::connect(action, &QAction::triggered, menu_.get(), acting([this, index, active] {
                                 // The dialog in front is answered first; acting under it
                                 // would change the screen it belongs to.
                                 if (app_.bring_dialog_forward()) return;
                                 if (active) {
                                     app_._disconnect_and_return();
                                 } else {
                                     app_.connect_from_tray(index);
                                 }
                             }));
        }
        if (!entries.empty()) menu_->addSeparator();
    }
    // Not under a question that waits in its own event loop: what asked it
    // would go on with the window gone.
    QObject::connect(menu_->addAction(QStringLiteral("退出")), &QAction::triggered, menu_.get(), acting([this] {
                         if (!app_.bring_dialog_forward()) app_.quit();
                     }));
}

}  // namespace desktop
