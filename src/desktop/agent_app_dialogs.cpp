// Changes to the configuration made from the main screen: the workspace
// dialog, deleting a workspace, the MCP dialog and removing an MCP entry.
//
// Every change is made in memory, then saved whole. When the save fails the
// change is taken back in memory too and the error box says why, so the
// screen, the configuration in memory and the file never disagree: a card
// always acts on the workspace it shows, and a dialog left open after a failed
// save can be saved again without adding a second entry.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "desktop/agent_app.h"
#include "desktop/theme.h"

namespace desktop {

namespace json = local_agent::json;
using local_agent::Result;

namespace {

const QString URL_HINT = QStringLiteral("或手动输入...");

// Rules of the dialogs on top of the window's style sheet, which also
// applies inside them (button inner spaces, for one).
constexpr char DIALOG_RULES[] = R"(
QDialog[role="dialog"] { background: @background; }
QLabel[role="field_label"] { color: @label_text; background: @background; }
QLabel[role="mcp_label"] { color: @secondary_text; background: @background; }
QLineEdit[role="entry"], QLineEdit[role="token_entry"] {
    background: @surface; color: @text; border: none; padding: 5px 2px;
}
QLineEdit[role="token_entry"] { color: @token_text; lineedit-password-character: 8226; }
QLineEdit[role="typed_url"] { background: @surface; color: @secondary_text; border: none; padding: 2px 2px; }
QLineEdit[role="mcp_entry"] { background: @surface; color: @text; border: 8px solid @surface; padding: 0px; }
QComboBox[role="server_choice"] { background: @surface; color: @text; border: none; padding: 3px 2px; }
QComboBox[role="server_choice"]::drop-down { border: none; width: 20px; }
QComboBox[role="server_choice"]::down-arrow { image: url(:/theme/arrow-down.png); }
QComboBox[role="server_choice"] QAbstractItemView {
    background: @surface; color: @text; border: 1px solid @border;
    selection-background-color: @raised; selection-color: @text; outline: none;
}
QPushButton[role="cancel"] { background: @neutral_button; color: @text; }
QPushButton[role="folder"] { background: @raised; color: @text; }
QPushButton[role="save"] { background: @primary; color: @on_primary; }
QPushButton[role="mcp_save"] { background: @primary; color: @on_primary; }
QPushButton[role="mcp_save"]:pressed { background: @primary_pressed; }
)";

QString dialog_style_sheet() {
    // Longer names first, so "@primary" never eats the start of "@primary_pressed".
    const std::pair<const char*, const char*> colours[] = {
        {"@secondary_text", palette::SECONDARY_TEXT},
        {"@primary_pressed", palette::PRIMARY_PRESSED},
        {"@neutral_button", palette::NEUTRAL_BUTTON},
        {"@background", palette::BACKGROUND},
        {"@label_text", palette::LABEL_TEXT},
        {"@token_text", palette::TOKEN_TEXT},
        {"@on_primary", palette::ON_PRIMARY},
        {"@surface", palette::SURFACE},
        {"@primary", palette::PRIMARY},
        {"@border", palette::BORDER},
        {"@raised", palette::RAISED},
        {"@text", palette::TEXT},
    };
    QString sheet = QString::fromUtf8(DIALOG_RULES);
    for (const auto& [name, colour] : colours) sheet.replace(QLatin1String(name), QLatin1String(colour));
    return sheet;
}

QString text_member(const json::Object& object, std::string_view key, const QString& missing) {
    const json::Value* value = object.find(key);
    return value != nullptr && value->is_string() ? QString::fromStdString(value->as_string()) : missing;
}

// A card's index as a position in the list; a negative one is no position.
std::size_t position(int index) {
    return index >= 0 ? static_cast<std::size_t>(index) : SIZE_MAX;
}

std::string trimmed(const QLineEdit* entry) {
    return entry->text().trimmed().toStdString();
}

// Saves the configuration after a change made since `before`; when the change
// itself or the save fails, takes it back in memory and shows the error box
// over `parent`. True when the change is saved.
bool save_or_take_back(AgentApp& app, QWidget* parent, const settings::ConfigStore::Checkpoint& before,
                       Result<void> changed) {
    Result<void> saved = changed ? app.store.save_config(app.config) : std::move(changed);
    if (saved) return true;
    app.store.roll_back(app.config, before);
    app.prompts->error(parent, QStringLiteral("错误"),
                       QStringLiteral("保存失败:\n") + QString::fromStdString(saved.error().message));
    return false;
}

// Both dialogs: modal over the main window, fixed in size, and no key does
// anything of its own (Enter does not save, Escape does not close); only the
// buttons and the window's close control act. Deleted once closed.
class EditorDialog : public QDialog {
public:
    EditorDialog(QWidget* parent, const QString& title) : QDialog(parent) {
        setWindowTitle(title);
        setModal(true);
        setAttribute(Qt::WA_DeleteOnClose);
        set_role(this, "dialog");
        setStyleSheet(dialog_style_sheet());
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
            case Qt::Key_Escape:
            case Qt::Key_Return:
            case Qt::Key_Enter:
                event->accept();
                return;
            default:
                QDialog::keyPressEvent(event);
        }
    }

    // The dialog's size, or taller where the platform's fonts need more room
    // than that, so no part is ever cut off.
    void fix_size(int width, int height) {
        ensurePolished();  // the style sheet's paddings and borders count
        layout()->activate();
        setFixedSize(width, std::max(height, layout()->minimumSize().height()));
    }

    static QPushButton* button(const QString& text, const char* role, const char* pad, const QFont& font,
                               QWidget* parent) {
        QPushButton* made = make_button(text, role, pad, font, parent);
        made->setAutoDefault(false);  // Enter on a focused button presses nothing
        return made;
    }

    static QLabel* label(const QString& text, const char* role, QWidget* parent) {
        auto* made = new QLabel(text, parent);
        made->setTextFormat(Qt::PlainText);
        made->setFont(ui_font(10));
        set_role(made, role);
        return made;
    }

    static QLineEdit* entry(const char* role, const char* name, const QFont& font, QWidget* parent) {
        auto* made = new QLineEdit(parent);
        made->setObjectName(QLatin1String(name));
        made->setFont(font);
        made->setFrame(false);
        set_role(made, role);
        return made;
    }
};

// Starts with the hint, which goes as soon as the entry takes the focus.
class TypedUrlEntry final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent* event) override {
        if (text() == URL_HINT) clear();
        QLineEdit::focusInEvent(event);
    }
};

class WorkspaceDialog final : public EditorDialog {
public:
    // An index: edit that entry; none: add one.
    WorkspaceDialog(AgentApp& app, std::optional<int> index, const json::Object& prefill)
        : EditorDialog(app.root, index ? QStringLiteral("编辑工作区") : QStringLiteral("新增工作区")),
          app_(app),
          index_(index) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(24, 0, 24, 0);
        column->setSpacing(0);

        const auto field = [&](const QString& text, int above) {
            column->addSpacing(above);
            column->addWidget(label(text, "field_label", this), 0, Qt::AlignLeft);
            column->addSpacing(2);
        };

        field(QStringLiteral("工作区名称"), 16);
        name_ = entry("entry", "name", mono_font(10), this);
        name_->setText(text_member(prefill, "name", QString()));
        column->addWidget(name_);

        field(QStringLiteral("服务器地址"), 10);
        server_ = new QComboBox(this);
        server_->setObjectName(QStringLiteral("server"));
        server_->setFont(mono_font(10));
        set_role(server_, "server_choice");
        for (std::string_view url : settings::DEFAULT_SERVERS)
            server_->addItem(QString::fromUtf8(url.data(), url.size()));
        const QString first = server_->itemText(0);
        server_prefill_ = text_member(prefill, "server", first);
        // A server of the entry's own shows as the current text without being
        // one of the choices; picking a choice replaces it for good.
        const int listed = server_->findText(server_prefill_, Qt::MatchExactly);
        if (listed < 0) {
            server_->setPlaceholderText(server_prefill_);
            QPalette colours = server_->palette();
            colours.setColor(QPalette::PlaceholderText, QColor(QLatin1String(palette::TEXT)));
            server_->setPalette(colours);
        }
        server_->setCurrentIndex(listed);
        column->addWidget(server_);

        column->addSpacing(3);
        typed_url_ = new TypedUrlEntry(URL_HINT, this);
        typed_url_->setObjectName(QStringLiteral("typed_url"));
        typed_url_->setFont(mono_font(9));
        typed_url_->setFrame(false);
        set_role(typed_url_, "typed_url");
        column->addWidget(typed_url_);

        field(QStringLiteral("Agent Token"), 10);
        token_ = entry("token_entry", "token", mono_font(10), this);
        // The mask character comes from the style sheet, but a line edit reads
        // it only when made and on a style change, not when polished.
        token_->ensurePolished();
        QEvent restyled(QEvent::StyleChange);
        QCoreApplication::sendEvent(token_, &restyled);
        token_->setEchoMode(QLineEdit::Password);
        token_->setText(text_member(prefill, "token", QString()));
        column->addWidget(token_);

        field(QStringLiteral("工作空间路径"), 10);
        auto* folder_row = new QHBoxLayout;
        folder_row->setSpacing(4);
        folder_ = entry("entry", "folder", mono_font(10), this);
        folder_->setText(text_member(prefill, "workspace", QString()));
        folder_row->addWidget(folder_, 1);
        QPushButton* choose = button(QStringLiteral("📂"), "folder", "10/0", ui_font(10), this);
        choose->setObjectName(QStringLiteral("choose_folder"));
        choose->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        QObject::connect(choose, &QPushButton::clicked, this, [this] { choose_folder(); });
        folder_row->addWidget(choose);
        column->addLayout(folder_row);

        // Empty: the system's trusted authorities alone.
        field(QStringLiteral("自定义 CA 证书"), 10);
        auto* ca_row = new QHBoxLayout;
        ca_row->setSpacing(4);
        ca_file_ = entry("entry", "ca_file", mono_font(10), this);
        ca_file_->setText(text_member(prefill, "ca_file", QString()));
        ca_row->addWidget(ca_file_, 1);
        QPushButton* choose_ca = button(QStringLiteral("📄"), "folder", "10/0", ui_font(10), this);
        choose_ca->setObjectName(QStringLiteral("choose_ca_file"));
        choose_ca->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        QObject::connect(choose_ca, &QPushButton::clicked, this, [this] { choose_ca_file(); });
        ca_row->addWidget(choose_ca);
        column->addLayout(ca_row);

        column->addSpacing(16);
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(8);
        buttons->addStretch(1);
        QPushButton* cancel = button(QStringLiteral("取消"), "cancel", "16/6", ui_font(10), this);
        QObject::connect(cancel, &QPushButton::clicked, this, &QWidget::close);
        buttons->addWidget(cancel);
        QPushButton* save = button(QStringLiteral("保存"), "save", "20/6", ui_font(10, true), this);
        QObject::connect(save, &QPushButton::clicked, this, [this] { this->save(); });
        buttons->addWidget(save);
        buttons->addStretch(1);
        column->addLayout(buttons);
        column->addSpacing(12);
        column->addStretch(1);

        fix_size(540, 460);
        name_->setFocus();
    }

private:
    void choose_folder() {
        const std::optional<QString> chosen = app_.prompts->choose_folder(this, QString(), folder_->text().trimmed());
        if (chosen) folder_->setText(QDir::toNativeSeparators(*chosen));
    }

    void choose_ca_file() {
        const std::optional<QString> chosen =
            app_.prompts->choose_file(this, QStringLiteral("自定义 CA 证书"), ca_file_->text().trimmed());
        if (chosen) ca_file_->setText(QDir::toNativeSeparators(*chosen));
    }

    void save() {
        std::string name = trimmed(name_);
        std::string server =
            (server_->currentIndex() < 0 ? server_prefill_ : server_->currentText()).trimmed().toStdString();
        const std::string token = trimmed(token_);
        const std::string folder = trimmed(folder_);
        const std::string typed = trimmed(typed_url_);
        // Only a WebSocket URL, in lower case, overrides the choice.
        if (!typed.empty() && typed != URL_HINT.toStdString() && typed.starts_with("ws")) server = typed;
        if (name.empty()) name = "未命名";
        if (server.empty()) server = std::string(settings::DEFAULT_SERVERS[0]);
        json::Object entry{{"name", name}, {"server", server}, {"token", token}, {"workspace", folder}};
        // Only when set, so entries without one keep their shape.
        if (const std::string ca_file = trimmed(ca_file_); !ca_file.empty()) entry.set("ca_file", ca_file);

        const settings::ConfigStore::Checkpoint before = app_.store.checkpoint(app_.config);
        Result<void> changed;
        if (index_) {
            changed = app_.store.replace_workspace(app_.config, position(*index_), std::move(entry));
        } else {
            // A configuration edited by hand may lack the list; the first
            // workspace starts it, as the first MCP entry starts its own.
            if (!app_.config.contains("workspaces")) app_.config.set("workspaces", json::Array{});
            changed = app_.store.append_workspace(app_.config, std::move(entry));
        }
        if (!save_or_take_back(app_, this, before, std::move(changed))) return;
        close();
        app_._refresh_list();
    }

    AgentApp& app_;
    std::optional<int> index_;
    QString server_prefill_;
    QLineEdit* name_ = nullptr;
    QComboBox* server_ = nullptr;
    QLineEdit* typed_url_ = nullptr;
    QLineEdit* token_ = nullptr;
    QLineEdit* folder_ = nullptr;
    QLineEdit* ca_file_ = nullptr;
};

class McpDialog final : public EditorDialog {
public:
    explicit McpDialog(AgentApp& app) : EditorDialog(app.root, QStringLiteral("添加 MCP Server")), app_(app) {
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

private:
    void save() {
        const std::string name = trimmed(name_);
        const std::string url = trimmed(url_);
        if (name.empty() || url.empty()) return;
        const settings::ConfigStore::Checkpoint before = app_.store.checkpoint(app_.config);
        settings::ConfigStore::append_mcp_server(app_.config, json::Object{{"name", name}, {"url", url}});
        if (!save_or_take_back(app_, this, before, {})) return;
        app_._refresh_mcp_list();
        close();
    }

    AgentApp& app_;
    QLineEdit* name_ = nullptr;
    QLineEdit* url_ = nullptr;
};

}  // namespace

void AgentApp::_show_add_dialog() {
    _show_edit_dialog(std::nullopt);
}

void AgentApp::_show_edit_dialog(std::optional<int> index) {
    if (!root) return;
    json::Object prefill;
    if (index) {
        const json::Value* list = config.find("workspaces");
        if (list == nullptr || !list->is_array() || position(*index) >= list->as_array().size()) return;
        const json::Value& entry = list->as_array()[position(*index)];
        if (entry.is_object()) prefill = entry.as_object();
    }
    (new WorkspaceDialog(*this, index, prefill))->show();
}

void AgentApp::_delete_workspace(int index) {
    if (!root) return;
    if (!prompts->question(root, QStringLiteral("确认"), QStringLiteral("删除这个工作区配置？"))) return;
    const settings::ConfigStore::Checkpoint before = store.checkpoint(config);
    if (save_or_take_back(*this, root, before, store.erase_workspace(config, position(index)))) _refresh_list();
}

void AgentApp::_add_mcp_server() {
    if (!root) return;
    (new McpDialog(*this))->show();
}

void AgentApp::_remove_mcp_server(const json::Object& entry) {
    if (!root) return;
    const settings::ConfigStore::Checkpoint before = store.checkpoint(config);
    if (!settings::ConfigStore::remove_mcp_server(config, entry)) return;  // already gone: nothing to save or redraw
    if (save_or_take_back(*this, root, before, {})) _refresh_mcp_list();
}

}  // namespace desktop
