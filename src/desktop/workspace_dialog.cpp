#include "desktop/workspace_dialog.h"

#include <array>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "desktop/agent_app.h"
#include "desktop/theme.h"
#include "local_agent/command_sandbox.h"
#include "local_agent/trust_settings.h"
#include "settings/app_settings.h"

namespace desktop {

namespace json = local_agent::json;
using local_agent::Result;

namespace {

const QString URL_HINT = QStringLiteral("或手动输入...");

struct LevelChoice {
    const char* level;
    QString label;
};
const std::array<LevelChoice, 4> LEVEL_CHOICES = {{{"full", QStringLiteral("完全访问")},
                                                   {"files", QStringLiteral("仅文件")},
                                                   {"read", QStringLiteral("只读")},
                                                   {"ask", QStringLiteral("每次询问")}}};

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

}  // namespace

QString access_level_label(const QString& level) {
    for (const LevelChoice& choice : LEVEL_CHOICES) {
        if (level == QLatin1String(choice.level)) return choice.label;
    }
    return QString();
}

WorkspaceDialog::WorkspaceDialog(AgentApp& app, std::optional<int> index, const json::Object& prefill)
    : EditorDialog(app.root, index ? QStringLiteral("编辑工作区") : QStringLiteral("新增工作区")),
      app_(app),
      index_(index),
      prefill_(index ? prefill : json::Object{}) {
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
    // A plain list view: the combo box's own menu-like view paints its
    // entries from the platform palette, light grey on light grey here.
    server_->setView(new QListView(server_));
    set_role(server_, "server_choice");
    for (std::string_view url : settings::DEFAULT_SERVERS) server_->addItem(QString::fromUtf8(url.data(), url.size()));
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

    field(QStringLiteral("权限"), 10);
    access_ = new QComboBox(this);
    access_->setObjectName(QStringLiteral("access"));
    access_->setFont(ui_font(10));
    set_role(access_, "server_choice");
    for (const LevelChoice& choice : LEVEL_CHOICES) access_->addItem(choice.label, QLatin1String(choice.level));
    // A level this version does not understand is shown as reading only, so
    // a save never widens it silently.
    const std::string_view in_force = local_agent::access_level_name(local_agent::read_workspace_trust(prefill).level);
    const int level = access_->findData(QString::fromUtf8(in_force.data(), static_cast<qsizetype>(in_force.size())));
    access_->setCurrentIndex(level >= 0 ? level : 2);
    column->addWidget(access_);

    // An unknown value shows as the strictest, like the level.
    field(QStringLiteral("命令隔离"), 10);
    const local_agent::CommandSandboxSettings commands = local_agent::read_command_sandbox(prefill).settings;
    auto* commands_row = new QHBoxLayout;
    commands_row->setSpacing(12);
    command_sandbox_ = new QComboBox(this);
    command_sandbox_->setObjectName(QStringLiteral("command_sandbox"));
    command_sandbox_->setFont(ui_font(10));
    set_role(command_sandbox_, "server_choice");
    for (auto mode : {local_agent::CommandConfinement::off, local_agent::CommandConfinement::writes,
                      local_agent::CommandConfinement::all}) {
        const std::string_view name = local_agent::command_confinement_name(mode);
        command_sandbox_->addItem(QString::fromStdString(local_agent::command_sandbox_summary({mode, true})),
                                  QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    }
    command_sandbox_->setCurrentIndex(static_cast<int>(commands.files));
    commands_row->addWidget(command_sandbox_, 1);
    command_network_ = new QCheckBox(QStringLiteral("命令禁止联网"), this);
    command_network_->setObjectName(QStringLiteral("command_network"));
    command_network_->setFont(ui_font(10));
    set_role(command_network_, "setting");
    command_network_->setChecked(!commands.network);
    commands_row->addWidget(command_network_);
    column->addLayout(commands_row);

    column->addSpacing(16);
    add_cancel_and_save(column, [this] { save(); });

    fix_size(540, 580);
    name_->setFocus();
}

void WorkspaceDialog::choose_folder() {
    const std::optional<QString> chosen =
        app_.prompts->choose_folder(this, QStringLiteral("选择工作空间文件夹"), folder_->text().trimmed());
    if (chosen) folder_->setText(QDir::toNativeSeparators(*chosen));
}

void WorkspaceDialog::choose_ca_file() {
    const std::optional<QString> chosen =
        app_.prompts->choose_file(this, QStringLiteral("自定义 CA 证书"), ca_file_->text().trimmed());
    if (chosen) ca_file_->setText(QDir::toNativeSeparators(*chosen));
}

bool is_websocket_url(const QString& text) {
    if (!text.startsWith(QLatin1String("ws://")) && !text.startsWith(QLatin1String("wss://"))) return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && !url.host().isEmpty();
}

bool travels_in_the_clear(const QString& server) {
    const QUrl url(server);
    if (url.scheme() != QLatin1String("ws")) return false;
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return false;
    const QHostAddress address(host);
    return address.isNull() || !address.isLoopback();
}

void WorkspaceDialog::save() {
    std::string name = trimmed(name_);
    std::string server =
        (server_->currentIndex() < 0 ? server_prefill_ : server_->currentText()).trimmed().toStdString();
    const std::string token = trimmed(token_);
    const std::string folder = trimmed(folder_);
    const std::string typed = trimmed(typed_url_);
    // A typed URL replaces the choice; one that is no WebSocket URL is
    // refused here, or the agent would later connect to a server the user
    // did not choose.
    if (!typed.empty() && typed != URL_HINT.toStdString()) {
        if (!is_websocket_url(QString::fromStdString(typed))) {
            app_.prompts->warning(
                this, QStringLiteral("提示"),
                QStringLiteral("服务器地址须以 ws:// 或 wss:// 开头并带主机名，例如 "
                               "wss://example.com/agent：\n%1\n请改正，或清空这一栏以使用上面选择的服务器。")
                    .arg(QString::fromStdString(typed)));
            return;
        }
        server = typed;
    }
    if (name.empty()) name = "未命名";
    if (server.empty()) server = std::string(settings::DEFAULT_SERVERS[0]);
    if (travels_in_the_clear(QString::fromStdString(server))) {
        app_.prompts->warning(
            this, QStringLiteral("未加密的连接"),
            QStringLiteral("%1 是未加密的 ws:// 地址，且不在本机：\n每个请求和回答（文件内容、命令和令牌）"
                           "都会以明文在网络上传输。\n请只在可信的网络中使用，或改用 wss://。")
                .arg(QString::fromStdString(server)));
    }
    if (!folder.empty() && !QFileInfo(QString::fromStdString(folder)).isDir()) {
        app_.prompts->warning(this, QStringLiteral("提示"),
                              QStringLiteral("工作空间文件夹不存在：\n%1\n连接后每个请求都会失败，直到这个文件夹存在。")
                                  .arg(QString::fromStdString(folder)));
    }
    json::Object entry{{"name", name}, {"server", server}, {"token", token}, {"workspace", folder}};
    // Only when set, so entries without one keep their shape.
    if (const std::string ca_file = trimmed(ca_file_); !ca_file.empty()) entry.set("ca_file", ca_file);
    const std::string level = access_->currentData().toString().toStdString();
    // A workspace that never had a level keeps none while it has full access,
    // so its file stays as it was.
    if (level != "full" || prefill_.contains("access")) entry.set("access", level);
    // Confinement has no control here (it is set in the file); an edit keeps it.
    if (const json::Value* confine = prefill_.find("confine")) entry.set("confine", *confine);
    // Members the entry had stay, even at their defaults.
    for (std::string_view member : {local_agent::COMMAND_SANDBOX_MEMBER, local_agent::COMMAND_NETWORK_MEMBER}) {
        if (const json::Value* had = prefill_.find(member)) entry.set(std::string(member), *had);
    }
    local_agent::write_command_sandbox(
        entry, local_agent::CommandSandboxSettings{
                   local_agent::parse_command_confinement(command_sandbox_->currentData().toString().toStdString())
                       .value_or(local_agent::CommandConfinement::all),
                   !command_network_->isChecked()});

    const settings::ConfigStore::Checkpoint before = app_.store.checkpoint(app_.config);
    Result<void> changed;
    if (index_) {
        // A file from before identities names the workspace connected at
        // start; from now on it names the identity, which a rename keeps.
        settings::AppSettings chosen = settings::read_app_settings(app_.config);
        const std::string* old_name = prefill_.find_text("name");
        if (chosen.auto_connect && old_name != nullptr && *chosen.auto_connect == *old_name &&
            prefill_.find_text("id") == nullptr) {
            chosen.auto_connect = settings::ConfigStore::workspace_id(prefill_);
            settings::write_app_settings(app_.config, chosen);
        }
        changed = app_.store.replace_workspace(app_.config, position(*index_), std::move(entry));
    } else {
        // A configuration edited by hand may lack the list; the first
        // workspace starts it, as the first MCP entry starts its own.
        if (!app_.config.contains("workspaces")) app_.config.set("workspaces", json::Array{});
        entry.set("id", settings::ConfigStore::new_workspace_id());
        changed = app_.store.append_workspace(app_.config, std::move(entry));
    }
    save_change(app_, before, std::move(changed), [&app = app_] { app._refresh_list(); });
}

}  // namespace desktop
