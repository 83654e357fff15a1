#include "desktop/agent_app.h"
#include "desktop/workspace_dialog.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QEnterEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "connection/connection_controller.h"
#include "desktop/elided_label.h"
#include "desktop/screen_fit.h"
#include "desktop/theme.h"
#include "local_agent/command_sandbox.h"
#include "local_agent/trust_settings.h"
#include "local_agent/version.h"

namespace desktop {

namespace json = local_agent::json;

namespace {

// The border follows the pointer. Moving onto the card's own labels and
// buttons does not leave the card, so the highlight stays there too.
class WorkspaceCard final : public QFrame {
public:
    using QFrame::QFrame;

    // Scrolling moves the card away under a pointer that stays still, and no
    // leave event comes: the list asks each card where the pointer is now.
    void follow_pointer() {
        const bool under = isVisible() && rect().contains(mapFromGlobal(QCursor::pos()));
        if (property("hover").toBool() != under) set_hover(under);
    }

protected:
    void enterEvent(QEnterEvent* event) override {
        set_hover(true);
        QFrame::enterEvent(event);
    }
    void leaveEvent(QEvent* event) override {
        set_hover(false);
        QFrame::leaveEvent(event);
    }

private:
    void set_hover(bool on) {
        setProperty("hover", on);
        style()->unpolish(this);
        style()->polish(this);
        update();
    }
};

QLabel* make_label(const QString& text, const char* role, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    set_role(label, role);
    label->setFont(font);
    return label;
}

// A label in a column whose width the layout decides: a longer text is
// shortened with "…" instead of widening the window.
QLabel* make_elided_label(const QString& text, const char* role, const QFont& font, QWidget* parent,
                          Qt::TextElideMode mode = Qt::ElideRight) {
    auto* label = new ElidedLabel(text, mode, parent);
    set_role(label, role);
    label->setFont(font);
    return label;
}

// MCP rows shown before the section scrolls, so the workspace list keeps the
// room for at least two cards. On a screen too low for the window with them
// (a large scale factor), one row, so the smallest window still fits.
constexpr int MCP_ROWS_SHOWN = 4;
constexpr int MCP_ROWS_SHOWN_LOW = 1;
constexpr int LOW_SCREEN_HEIGHT = 600;

// Room above the first card and between cards (half of it below each).
constexpr int CARD_ABOVE_FIRST = 8;
constexpr int CARD_BELOW = 4;

// Widgets go with deleteLater: the click that asked for the redraw may come
// from one of them.
void clear_layout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        } else if (QLayout* inner = item->layout()) {
            clear_layout(inner);
        }
        delete item;
    }
}

const json::Array* array_member(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value != nullptr && value->is_array() ? &value->as_array() : nullptr;
}

QHBoxLayout* side_margins(QWidget* widget, int left, int right) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(left, 0, right, 0);
    row->setSpacing(0);
    row->addWidget(widget);
    return row;
}

}  // namespace

QString text_member(const json::Object& object, std::string_view key, const QString& missing) {
    const std::string* text = object.find_text(key);
    return text != nullptr ? QString::fromStdString(*text) : missing;
}

RootWindow::RootWindow(AgentApp& app) : app_(app) {}

void RootWindow::closeEvent(QCloseEvent* event) {
    event->ignore();
    app_._on_close();
}

AgentApp::AgentApp(std::string config_file)
    : AgentApp(std::move(config_file), std::make_unique<settings::PlatformSecretStore>()) {}

AgentApp::AgentApp(std::string config_file, std::unique_ptr<settings::SecretStore> secrets)
    : store(std::move(config_file), std::move(secrets)),
      config(store.load_file()),
      controller(std::make_unique<connection::ConnectionController>()) {
    controller->set_view(&shown_view_);
    apply_dark_look();
    tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    tray = std::make_unique<Tray>(*this);
    shown_view_.on_status = [this](const QString& text, connection::StatusLook look) {
        QString name = QStringLiteral("未命名");
        if (const json::Array* list = array_member(config, "workspaces"); list != nullptr && active_workspace &&
                                                                          *active_workspace < list->size() &&
                                                                          (*list)[*active_workspace].is_object()) {
            name = text_member((*list)[*active_workspace].as_object(), "name", name);
        }
        tray->show_connection_status(name, text, look);
    };
    root = new RootWindow(*this);
    root->setWindowTitle(QStringLiteral("Tarnwick Local Agent"));
    // The window manager picks the size it draws in the title bar and the task bar.
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/icons/tarnwick-agent-%1.png").arg(size), QSize(size, size));
    }
    root->setWindowIcon(icon);
    root->setAttribute(Qt::WA_StyledBackground);
    set_role(root, "window");
    root->setStyleSheet(style_sheet());
    _build_main_screen();
    _refresh_list();
    // The tokens kept in the secret store come later; a locked store may
    // take a minute to answer, and the window is up meanwhile.
    store.read_tokens_async(config, root, [this](json::Object loaded) { _take_tokens(loaded); });
}

void AgentApp::_take_tokens(const json::Object& loaded) {
    json::Array* list = config.find("workspaces") != nullptr && config.find("workspaces")->is_array()
                            ? &config.find("workspaces")->as_array()
                            : nullptr;
    const json::Value* from = loaded.find("workspaces");
    if (list != nullptr && from != nullptr && from->is_array() && from->as_array().size() == list->size()) {
        for (std::size_t i = 0; i < list->size(); ++i) {
            const json::Value& source = from->as_array()[i];
            if (!(*list)[i].is_object() || !source.is_object()) continue;
            if (const std::string* token = source.as_object().find_text("token")) {
                (*list)[i].as_object().set("token", *token);
            }
        }
    }
    if (workspace_frame) _refresh_list();
    if (auto_connect_waiting_) {
        auto_connect_waiting_ = false;
        auto_connect();
    }
}

AgentApp::~AgentApp() {
    delete root;
}

int AgentApp::run() {
    if (!root) return 0;
    QObject::connect(root, &QObject::destroyed, qApp, &QCoreApplication::quit);
    // A hidden window with the tray kept is no reason to end.
    QApplication::setQuitOnLastWindowClosed(false);
    root->show();
    return QApplication::exec();
}

void AgentApp::_clear() {
    workspace_frame = nullptr;
    mcp_frame = nullptr;
    main_status = nullptr;
    mcp_rows_ = nullptr;
    mcp_scroll_ = nullptr;
    screen_layout_ = nullptr;
    // The connection screen goes at once for the connection code too, not
    // only when its widgets are deleted.
    status_label = nullptr;
    connect_btn = nullptr;
    log_text = nullptr;
    disconnect_btn = nullptr;
    shown_view_.screen = nullptr;
    if (!root) return;
    delete root->layout();
    for (QWidget* child : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isWindow()) continue;  // dialogs are not part of a screen
        child->hide();
        child->deleteLater();
    }
}

void AgentApp::_build_main_screen() {
    _clear();
    if (!root) return;
    resize_to_fit(root, QSize(780, 580));
    keep_on_screen(root);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    screen_layout_ = column;

    column->addSpacing(20);
    column->addWidget(make_label(QStringLiteral("🐱 Tarnwick Local Agent"), "heading", ui_font(16, true), root), 0,
                      Qt::AlignHCenter);
    column->addSpacing(4);
    column->addWidget(
        make_label(QStringLiteral("管理工作区配置，一键连接 Zorvane 服务器"), "subtitle", ui_font(9), root), 0,
        Qt::AlignHCenter);
    column->addSpacing(16);

    auto* list = new QScrollArea(root);
    set_role(list, "list");
    list->setFrameShape(QFrame::NoFrame);
    list->setFocusPolicy(Qt::NoFocus);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // The card container takes the area's width and the height of its cards.
    list->setWidgetResizable(true);
    auto* frame = new QWidget;
    frame->setAttribute(Qt::WA_StyledBackground);
    set_role(frame, "cards");
    auto* cards = new QVBoxLayout(frame);
    cards->setContentsMargins(8, 0, 8, 0);
    cards->setSpacing(0);
    cards->setAlignment(Qt::AlignTop);
    list->setWidget(frame);
    workspace_frame = frame;
    QObject::connect(list->verticalScrollBar(), &QScrollBar::valueChanged, frame, [frame] {
        // WorkspaceCard has no meta-object of its own, so findChildren<WorkspaceCard*>
        // would match every QFrame (labels too): pick the cards by their real type.
        for (QObject* child : frame->children())
            if (auto* card = dynamic_cast<WorkspaceCard*>(child)) card->follow_pointer();
    });
    column->addLayout(side_margins(list, 30, 30), 1);

    column->addSpacing(12);
    // The add button in the middle, the settings at the right edge of the list.
    auto* buttons = new QGridLayout;
    buttons->setContentsMargins(30, 0, 30, 0);
    buttons->setColumnStretch(0, 1);
    buttons->setColumnStretch(2, 1);
    QPushButton* add = make_button(QStringLiteral("➕ 新增工作区"), "primary", "20/8", ui_font(11, true), root);
    QObject::connect(add, &QPushButton::clicked, root, [this] { _show_add_dialog(); });
    buttons->addWidget(add, 0, 1);
    QPushButton* settings_button = make_button(QStringLiteral("⚙️ 设置"), "edit", "10/4", ui_font(9), root);
    QObject::connect(settings_button, &QPushButton::clicked, root, [this] { _show_settings_dialog(); });
    buttons->addWidget(settings_button, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    column->addLayout(buttons);
    column->addSpacing(8);

    _build_mcp_section();

    main_status = make_label(QString(), "status", ui_font(9), root);
    main_status->setAlignment(Qt::AlignCenter);
    main_status->setMinimumHeight(QFontMetrics(main_status->font()).height());
    column->addWidget(main_status, 0, Qt::AlignHCenter);
    QLabel* about = make_label(QStringLiteral("Tarnwick Local Agent ") + QString::fromLatin1(local_agent::version()),
                               "about", ui_font(8), root);
    about->setAlignment(Qt::AlignRight);
    column->addLayout(side_margins(about, 30, 30));
    column->addSpacing(6);
}

void AgentApp::_build_mcp_section() {
    if (!root || !screen_layout_) return;
    auto* group = new QGroupBox(QStringLiteral(" MCP Servers "), root);
    set_role(group, "mcp_section");
    group->setFont(ui_font(9));
    auto* inner = new QVBoxLayout(group);
    inner->setContentsMargins(10, 8, 10, 8);
    inner->setSpacing(0);

    auto* rows = new QWidget(group);
    rows->setAttribute(Qt::WA_StyledBackground);
    set_role(rows, "mcp_rows");
    auto* rows_layout = new QVBoxLayout(rows);
    rows_layout->setContentsMargins(0, 0, 0, 0);
    rows_layout->setSpacing(0);
    auto* scroller = new QScrollArea(group);
    set_role(scroller, "mcp_scroll");
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setFocusPolicy(Qt::NoFocus);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroller->setWidgetResizable(true);
    scroller->setWidget(rows);
    inner->addWidget(scroller);

    inner->addSpacing(4);
    QPushButton* add = make_button(QStringLiteral("+ 添加 MCP Server"), "mcp_add", "10/4", ui_font(9), group);
    QObject::connect(add, &QPushButton::clicked, group, [this] { _add_mcp_server(); });
    inner->addWidget(add, 0, Qt::AlignLeft);

    mcp_frame = group;
    mcp_rows_ = rows;
    mcp_scroll_ = scroller;
    screen_layout_->addLayout(side_margins(group, 30, 30));
    screen_layout_->addSpacing(4);
    _refresh_mcp_list();
}

void AgentApp::_refresh_mcp_list() {
    if (!mcp_rows_) return;
    QLayout* layout = mcp_rows_->layout();
    clear_layout(layout);
    auto* column = static_cast<QVBoxLayout*>(layout);

    const json::Array* servers = array_member(config, "mcp_servers");
    if (servers == nullptr || servers->empty()) {
        column->addSpacing(4);
        column->addWidget(make_label(QStringLiteral("（暂无 MCP Server）"), "mcp_empty", ui_font(8), mcp_rows_), 0,
                          Qt::AlignLeft);
        column->addSpacing(2);
        fit_mcp_scroller();
        return;
    }
    for (const json::Value& value : *servers) {
        if (!value.is_object()) continue;
        const json::Object& entry = value.as_object();
        auto* row = new QWidget(mcp_rows_);
        row->setAttribute(Qt::WA_StyledBackground);
        set_role(row, "mcp_row");
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);

        QLabel* name = make_elided_label(QStringLiteral("🔌 ") + text_member(entry, "name", QStringLiteral("?")),
                                         "mcp_name", mono_font(9), row);
        // A fixed column: a layout gives a label that ignores its width wish no width at all.
        name->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        name->setFixedWidth(QFontMetrics(name->font()).horizontalAdvance(QLatin1Char('0')) * 16);
        line->addWidget(name);
        line->addSpacing(6);  // a cut name never runs into its URL
        line->addWidget(make_elided_label(text_member(entry, "url", QString()), "mcp_url", mono_font(8), row), 1);
        QPushButton* remove = make_button(QStringLiteral("✕"), "mcp_remove", "4/0", mono_font(10), row);
        QObject::connect(remove, &QPushButton::clicked, row, [this, entry] { _remove_mcp_server(entry); });
        line->addWidget(remove);

        column->addSpacing(1);
        column->addWidget(row);
        column->addSpacing(1);
    }
    fit_mcp_scroller();
    order_tabs();
}

void AgentApp::fit_mcp_scroller() {
    if (!mcp_scroll_ || !mcp_rows_) return;
    QLayout* layout = mcp_rows_->layout();
    // A child added to a shown widget is shown only a turn later, and until
    // then the layout counts it as empty: the rows would be measured 0 high.
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget* widget = layout->itemAt(i)->widget()) widget->show();
    }
    layout->activate();
    const int shown = usable_area(root).height() < LOW_SCREEN_HEIGHT ? MCP_ROWS_SHOWN_LOW : MCP_ROWS_SHOWN;
    int height = 0;
    int rows = 0;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (item->widget() != nullptr && ++rows > shown) break;
        height += std::max(item->sizeHint().height(), item->minimumSize().height());
    }
    if (rows <= shown) height = std::max(height, layout->minimumSize().height());
    mcp_scroll_->setFixedHeight(height);
    mcp_scroll_->setVerticalScrollBarPolicy(rows > shown ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    // The section's new height applies now, not a turn later: nothing is
    // ever drawn with the rows over the add button below them. The group's
    // own layout goes first: activating it is what tells the window's layout
    // that the group's size changed; until then the window's layout counts
    // itself settled and does nothing.
    if (mcp_frame && mcp_frame->layout()) mcp_frame->layout()->activate();
    if (root && root->layout()) root->layout()->activate();
}

void AgentApp::_refresh_list() {
    if (!workspace_frame) return;
    QLayout* layout = workspace_frame->layout();
    clear_layout(layout);

    const json::Array* list = array_member(config, "workspaces");
    if (list == nullptr || list->empty()) {
        auto* column = static_cast<QVBoxLayout*>(layout);
        QLabel* empty = make_label(QStringLiteral("还没有工作区配置\n点击下方「新增工作区」开始"), "empty_list",
                                   ui_font(11), workspace_frame);
        empty->setAlignment(Qt::AlignCenter);
        column->addSpacing(60);
        column->addWidget(empty, 0, Qt::AlignHCenter);
        column->addSpacing(60);
        return;
    }
    QWidget* first = nullptr;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (!(*list)[i].is_object()) continue;
        QWidget* card = _render_workspace_card((*list)[i].as_object(), static_cast<int>(i));
        if (first == nullptr) first = card;
    }
    // Cards keep their own height; the room below the last one stays empty.
    static_cast<QVBoxLayout*>(layout)->addStretch(1);
    // However small the window is made, the list shows one whole card.
    if (auto* area = qobject_cast<QScrollArea*>(workspace_frame->parentWidget()->parentWidget());
        area != nullptr && first != nullptr) {
        first->layout()->activate();
        area->setMinimumHeight(CARD_ABOVE_FIRST + first->sizeHint().height() + CARD_BELOW);
    }
    order_tabs();
}

void AgentApp::order_tabs() {
    if (!root || !workspace_frame) return;
    std::vector<QWidget*> chain;
    // Widgets of a redrawn list were hidden on purpose and go at the next
    // turn; the new ones are not shown yet either, but only as children.
    const auto gone = [](const QWidget* widget, const QWidget* top) {
        for (; widget != nullptr && widget != top; widget = widget->parentWidget()) {
            if (widget->isHidden() && widget->testAttribute(Qt::WA_WState_ExplicitShowHide)) return true;
        }
        return false;
    };
    const auto take = [&chain, &gone](const QWidget* parent) {
        for (QPushButton* button : parent->findChildren<QPushButton*>()) {
            if (!gone(button, parent) && button->focusPolicy() != Qt::NoFocus) chain.push_back(button);
        }
    };
    take(workspace_frame);
    for (const char* text : {"➕ 新增工作区", "⚙️ 设置"}) {
        for (QPushButton* button : root->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
            if (button->text() == QString::fromUtf8(text)) chain.push_back(button);
        }
    }
    if (mcp_frame) take(mcp_frame);
    // A button's children are made in screen order within their parent, so
    // each part above is already top to bottom.
    for (std::size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
}

QWidget* AgentApp::_render_workspace_card(const json::Object& entry, int index) {
    if (!workspace_frame) return nullptr;
    auto* column = static_cast<QVBoxLayout*>(workspace_frame->layout());
    auto* card = new WorkspaceCard(workspace_frame);
    set_role(card, "card");
    auto* body = new QHBoxLayout(card);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);

    auto* left = new QVBoxLayout;
    left->setContentsMargins(12, 10, 12, 10);
    left->setSpacing(0);
    left->addWidget(
        make_elided_label(text_member(entry, "name", QStringLiteral("未命名")), "card_name", ui_font(12, true), card));
    left->addWidget(make_elided_label(QStringLiteral("🔗 ") + text_member(entry, "server", QString()), "card_line",
                                      mono_font(9), card));
    const QString folder = text_member(entry, "workspace", QString());
    if (!folder.isEmpty()) {
        left->addWidget(
            make_elided_label(QStringLiteral("📂 ") + folder, "card_line", mono_font(9), card, Qt::ElideMiddle));
        // Connected anyway, every request would fail: say so before the user tries.
        if (!QFileInfo(folder).isDir()) {
            QLabel* missing =
                make_label(QStringLiteral("⚠️ 文件夹不存在，请在「✏️ 编辑」中改正路径"),
                           "card_warning", ui_font(9), card);
            missing->setObjectName(QStringLiteral("card_folder_missing"));
            left->addWidget(missing);
        }
    }
    // Full access, the default, goes unmentioned. A trust member that is not
    // understood is in force as its narrowest choice, and the card says so.
    const local_agent::WorkspaceTrust trust = local_agent::read_workspace_trust(entry);
    if (trust.level != local_agent::AccessLevel::full) {
        const std::string_view name = local_agent::access_level_name(trust.level);
        const QString shown = access_level_label(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        QLabel* access = make_elided_label(QStringLiteral("🛡️ ") + shown, "card_line", ui_font(9), card);
        access->setObjectName(QStringLiteral("card_access"));
        left->addWidget(access);
    }
    // Confined commands, and a setting this version cannot read (taken as the strictest).
    const local_agent::CommandSandboxReading commands = local_agent::read_command_sandbox(entry);
    if (commands.settings.active() || !commands.unknown_members.empty()) {
        QString shown =
            QStringLiteral("🔒 ") + QString::fromStdString(local_agent::command_sandbox_summary(commands.settings));
        if (!commands.unknown_members.empty()) shown += QStringLiteral(" (设置值无法识别, 按最严处理)");
        QLabel* sandbox = make_elided_label(shown, "card_line", ui_font(9), card);
        sandbox->setObjectName(QStringLiteral("card_command_sandbox"));
        left->addWidget(sandbox);
    }
    for (const std::string& problem : trust.problems) {
        QLabel* warning = make_elided_label(QStringLiteral("⚠️ ") + QString::fromStdString(problem), "card_line",
                                            ui_font(9), card);
        warning->setObjectName(QStringLiteral("card_trust_problem"));
        left->addWidget(warning);
    }
    // Every token shows the same mask, so nothing about it shows, not even its length.
    const bool has_token = !text_member(entry, "token", QString()).isEmpty();
    const QString mask = has_token ? QString(12, QChar(0x2022)) : QString();
    left->addWidget(
        make_elided_label(QStringLiteral("🔑 ") + mask + QStringLiteral("..."), "card_token", mono_font(8), card));
    left->addStretch(1);
    body->addLayout(left, 1);

    auto* right = new QVBoxLayout;
    right->setContentsMargins(8, 10, 8, 10);
    right->setSpacing(0);
    QPushButton* connect = make_button(QStringLiteral("🔌 连接"), "primary", "16/6", ui_font(10, true), card);
    QObject::connect(connect, &QPushButton::clicked, card, [this, index] { _connect_workspace(index); });
    if (store.loading()) {
        // Redrawn with the tokens once the secret store has answered.
        connect->setEnabled(false);
        connect->setText(QStringLiteral("读取令牌中…"));
    }
    right->addWidget(connect, 0, Qt::AlignHCenter);
    right->addSpacing(6);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(0);
    QPushButton* edit = make_button(QStringLiteral("✏️ 编辑"), "edit", "10/4", ui_font(9), card);
    QObject::connect(edit, &QPushButton::clicked, card, [this, index] { _show_edit_dialog(index); });
    actions->addWidget(edit);
    actions->addSpacing(4);
    QPushButton* remove = make_button(QStringLiteral("🗑️ 删除"), "delete", "10/4", ui_font(9), card);
    QObject::connect(remove, &QPushButton::clicked, card, [this, index] { _delete_workspace(index); });
    actions->addWidget(remove);
    right->addLayout(actions);
    right->addStretch(1);
    body->addLayout(right, 0);

    column->addSpacing(index == 0 ? CARD_ABOVE_FIRST : CARD_BELOW);
    column->addWidget(card);
    column->addSpacing(CARD_BELOW);
    return card;
}

}  // namespace desktop
