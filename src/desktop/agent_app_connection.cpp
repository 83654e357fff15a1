// Connecting a workspace from its card, the connection screen, going back to
// the list, and closing the window.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <utility>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "connection/agent_loop.h"
#include "connection/connection_controller.h"
#include "connection/post_ui.h"
#include "connection/workspace_attempt.h"
#include "desktop/activity_viewer.h"
#include "desktop/agent_app.h"
#include "desktop/approval_box.h"
#include "desktop/change_view.h"
#include "desktop/screen_fit.h"
#include "desktop/theme.h"
#include "local_agent/command_sandbox.h"
#include "local_agent/text.h"
#include "local_agent/trust_settings.h"
#include "settings/app_settings.h"

namespace desktop {

namespace json = local_agent::json;
namespace fs = std::filesystem;

namespace {

// How long an idle worker told to disconnect by the window's close gets to
// finish the closing handshake before the process ends anyway.
constexpr int CLOSE_GRACE_MS = 250;

// A text member; missing or another type reads as empty.
std::string text_of(const json::Object& entry, std::string_view key) {
    const std::string* value = entry.find_text(key);
    return value != nullptr ? *value : std::string();
}

const json::Object* workspace_at(const json::Object& config, std::size_t index) {
    const json::Value* list = config.find("workspaces");
    if (list == nullptr || !list->is_array() || index >= list->as_array().size()) return nullptr;
    const json::Value& entry = list->as_array()[index];
    return entry.is_object() ? &entry.as_object() : nullptr;
}

}  // namespace

void AgentApp::_connect_workspace(int index) {
    if (index < 0) return;
    if (store.loading()) {
        // The tray offers workspaces before the cards' buttons are ready.
        prompts->information(root, QStringLiteral("提示"),
                             QStringLiteral("正在从系统密钥库读取已保存的 Agent Token，请稍候。"));
        return;
    }
    const json::Object* entry = workspace_at(config, static_cast<std::size_t>(index));
    if (entry == nullptr) return;
    connection::AttemptCheck check = connection::check_attempt(connection::attempt_inputs(*entry, config));
    if (check.problem == connection::AttemptProblem::no_token) {
        // A token that is stored but could not be read is no empty token.
        if (store.token_state(static_cast<std::size_t>(index)) == settings::ConfigStore::TokenState::unknown) {
            prompts->warning(
                root, QStringLiteral("提示"),
                QStringLiteral(
                    "无法从系统密钥库读取这个工作区已保存的 Agent Token:\n%1\n\n"
                    "请解锁系统密钥库后重新启动本程序，或在「✏️ 编辑」中重新填写 Agent "
                    "Token。")
                    .arg(QString::fromStdString(store.unreadable_secrets().value_or(std::string()))));
            return;
        }
        prompts->warning(root, QStringLiteral("提示"), QString::fromStdString(check.message));
        return;
    }
    if (check.problem == connection::AttemptProblem::unusable_folder ||
        check.problem == connection::AttemptProblem::unconfinable_commands) {
        prompts->error(root, QStringLiteral("错误"), QString::fromStdString(check.message));
        return;
    }
    _apply_trust(*entry, check.access);
    const auto position = static_cast<std::size_t>(index);
    active_workspace = position;
    _build_connection_screen(*entry);
    // Every attempt, retries included, reads the entry and the MCP entries
    // again. Neither can change while the connection screen is shown (the
    // dialogs belong to the main screen); the copy only covers an entry that
    // is somehow gone.
    controller->set_retry_forever(settings::read_app_settings(config).retry_forever);
    controller->_connect_workspace(
        [this, position, shown = *entry] {
            const json::Object* current = workspace_at(config, position);
            return connection::attempt_inputs(current != nullptr ? *current : shown, config);
        },
        std::move(check.access));
}

std::string AgentApp::_history_folder(const std::string& workspace) const {
    const fs::path settings_folder =
        fs::path(std::u8string(store.CONFIG_FILE.begin(), store.CONFIG_FILE.end())).parent_path();
    const std::u8string folder = settings_folder.u8string();
    return local_agent::history_folder(std::string(folder.begin(), folder.end()), workspace);
}

std::string AgentApp::_activity_folder(const json::Object& entry) const {
    return connection::activity_folder(store.CONFIG_FILE, entry);
}

void AgentApp::_apply_trust(const json::Object& entry, local_agent::WorkspaceAccess& access) {
    access.activity = std::make_shared<local_agent::ActivityLog>(_activity_folder(entry));
    // Told on the worker, once: the requests go on being served either way.
    access.activity->set_on_stopped([this, window = QPointer<RootWindow>(root)](const std::string& reason) {
        connection::post_ui(0, window, [this, reason] {
            shown_view_._log(QStringLiteral("⚠️ 活动记录已停止: ") +
                             QString::fromStdString(local_agent::text::escape_controls(reason)));
        });
    });
    if (access.sandbox) {
        const std::string& folder = access.sandbox->workspace;
        local_agent::keep_changes(access, std::make_shared<local_agent::ChangeHistory>(
                                              _history_folder(folder), folder, local_agent::history_limits(config)));
    }
    if (approval_gate) approval_gate->cancel();
    approval_gate.reset();
    // A level this version does not understand gets reading only, never more.
    const local_agent::AccessLevel level = local_agent::read_workspace_trust(entry).level;
    if (level == local_agent::AccessLevel::full) return;
    local_agent::AccessPolicy::Approve approve;
    if (level == local_agent::AccessLevel::ask) {
        const QString name = QString::fromStdString(text_of(entry, "name"));
        // The person deciding about a command sees what it will be allowed.
        const QString confinement = QString::fromStdString(
            local_agent::command_sandbox_summary(local_agent::read_command_sandbox(entry).settings));
        approval_gate = std::make_shared<connection::ApprovalGate>(
            [this, window = QPointer<RootWindow>(root), name,
             confinement](std::shared_ptr<connection::ApprovalTicket> ticket) {
                if (!window) return ticket->answer(connection::ApprovalDecision::deny);
                // A window hidden in the tray or minimised comes back: a question
                // nobody sees would only run out its time.
                show_window();
                show_approval_box(
                    window, name, ticket,
                    [this] {
                        if (shown_view_.screen) shown_view_.screen->show_allow_all(true);
                    },
                    confinement);
            },
            approval_limit);
        approve = approval_gate->approver();
    }
    access.policy = std::make_shared<local_agent::AccessPolicy>(level, std::move(approve));
}

void AgentApp::_build_connection_screen(const json::Object& entry) {
    _clear();
    if (!root) return;
    resize_to_fit(root, QSize(680, 500));
    keep_on_screen(root);
    const QString shown_name = text_member(entry, "name", QStringLiteral("未命名"));
    auto* screen = new ConnectionScreen(
        shown_name, [this] { _disconnect_and_return(); },
        [this] {
            if (approval_gate) approval_gate->cancel();
            if (shown_view_.screen) shown_view_.screen->show_allow_all(false);
            controller->_disconnect();
        },
        root);
    screen->set_activity_action(
        [this, shown_name, folder = _activity_folder(entry), workspace = text_of(entry, "workspace")] {
            auto* viewer = new ActivityViewer(shown_name, folder, root);
            if (auto sandbox = local_agent::Sandbox::create(workspace)) {
                const std::string& where = (*sandbox)->workspace;
                offer_change_history(*viewer, shown_name, _history_folder(where), where, *prompts);
            }
            viewer->show();
        });
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(screen);
    screen->show();
    if (const QString folder = text_member(entry, "workspace", QString());
        !folder.isEmpty() && !QFileInfo(folder).isDir()) {
        screen->show_folder_missing(folder);
    }

    status_label = screen->status_label;
    connect_btn = screen->connect_btn;
    log_text = screen->log_text;
    disconnect_btn = screen->disconnect_btn;
    shown_view_.screen = screen;
    // The screen starts in its connecting state without being told; the tray is.
    tray->show_connection_status(shown_name, screen->status_label->text(), connection::StatusLook::connecting);
}

void AgentApp::_disconnect_and_return() {
    if (approval_gate) approval_gate->cancel();
    controller->_disconnect();
    controller->_release();
    active_workspace.reset();
    tray->show_idle();
    _build_main_screen();
    _refresh_list();
}

void AgentApp::_on_close() {
    if (!root) return;
    if (settings::read_app_settings(config).keep_in_tray && tray_available()) {
        root->hide();
        tray->notify_hidden();
        return;
    }
    quit();
}

void AgentApp::show_window() {
    if (!root) return;
    root->showNormal();
    root->raise();
    root->activateWindow();
    // A dialog waiting for an answer stays in front of the window it belongs to.
    if (QWidget* dialog = QApplication::activeModalWidget(); dialog != nullptr && dialog != root) {
        dialog->raise();
        dialog->activateWindow();
    }
}

bool AgentApp::bring_dialog_forward() {
    if (!root || QApplication::activeModalWidget() == nullptr) return false;
    show_window();
    return true;
}

void AgentApp::connect_from_tray(int index) {
    if (!root) return;
    if (active_workspace == static_cast<std::size_t>(index)) return;
    if (active_workspace) {
        const json::Value* listed = config.find("workspaces");
        const json::Array* list = listed != nullptr && listed->is_array() ? &listed->as_array() : nullptr;
        const auto name_at = [list](std::size_t at) {
            return list != nullptr && at < list->size() && (*list)[at].is_object()
                       ? text_member((*list)[at].as_object(), "name", QStringLiteral("未命名"))
                       : QStringLiteral("未命名");
        };
        if (!prompts->question(root, QStringLiteral("切换工作区"),
                               QStringLiteral("连接「%1」会结束「%2」的连接。\n要切换吗？")
                                   .arg(name_at(static_cast<std::size_t>(index)), name_at(*active_workspace)))) {
            return;
        }
        // The answer took its time: the window or that connection may be gone.
        if (!root) return;
        if (active_workspace) _disconnect_and_return();
    }
    _connect_workspace(index);
}

void AgentApp::auto_connect() {
    if (store.loading()) {
        auto_connect_waiting_ = true;
        return;
    }
    const std::optional<std::string> wanted = settings::read_app_settings(config).auto_connect;
    const json::Value* list = config.find("workspaces");
    if (!wanted || list == nullptr || !list->is_array()) return;
    // By identity; a file from before identities names the workspace instead.
    for (const bool by_name : {false, true}) {
        for (std::size_t i = 0; i < list->as_array().size(); ++i) {
            const json::Value& entry = list->as_array()[i];
            if (!entry.is_object()) continue;
            const std::string key =
                by_name ? text_of(entry.as_object(), "name") : settings::ConfigStore::workspace_id(entry.as_object());
            if (key == *wanted) {
                _connect_workspace(static_cast<int>(i));
                return;
            }
        }
    }
}

void AgentApp::report_load_problems() {
    const std::optional<settings::ConfigStore::LoadProblem>& problem = store.unusable_file();
    if (!problem) return;
    prompts->error(root, QStringLiteral("错误"),
                   QStringLiteral("无法读取设置文件 %1:\n%2\n\n程序以空的工作区列表启动。原文件未改动；"
                                  "下次保存设置时，它会保留为:\n%3")
                       .arg(QDir::toNativeSeparators(QString::fromStdString(store.CONFIG_FILE)),
                            QString::fromStdString(problem->error),
                            QDir::toNativeSeparators(QString::fromStdString(problem->kept_as))));
}

void AgentApp::quit() {
    if (!root) return;
    if (approval_gate) approval_gate->cancel();
    if (controller->connected) {
        controller->_disconnect();
        closed_while_connected_ = true;
    }
    root->hide();
    if (store.saving()) {
        quit_when_saved = true;
        return;
    }
    // Called from the window's own close event, so the window goes once that
    // event has been handled; run() returns when it is destroyed.
    root->deleteLater();
}

void AgentApp::end_process(int code) {
    if (closed_while_connected_) {
        QElapsedTimer clock;
        clock.start();
        while (connection::AgentLoop::live_count() > 0 && clock.elapsed() < CLOSE_GRACE_MS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace desktop
