#include "connection/connection_presenter.h"

#include <cmath>

namespace connection {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

QString seconds(qint64 ms) {
    return QString::number(std::llround(static_cast<double>(ms) / 1000.0));
}

void offer_retry(ConnectionView& view, const std::function<void()>& retry) {
    view.set_connect_button(QStringLiteral("🔌 重试"), ButtonLook::offer, true, retry);
}

// The next steps after failures the user has to mend, worded for who reads them.
QString token_step(Surface surface) {
    if (surface == Surface::window)
        return QStringLiteral("   下一步: 在「✏️ 编辑」中检查 Agent Token 是否正确");
    return QStringLiteral("   下一步: 检查环境变量 TARNWICK_AGENT_TOKEN") +
           QStringLiteral(" 或窗口「✏️ 编辑」中保存的 Agent Token");
}

QString authority_step(Surface surface) {
    if (surface == Surface::window) {
        return QStringLiteral("   下一步: 在「✏️ 编辑」的「自定义 CA 证书」") +
               QStringLiteral("中选择签发该证书的 CA，再按「🔌 重试」");
    }
    return QStringLiteral("   下一步: 用 --ca-file 指定签发该证书的 CA") +
           QStringLiteral("（或在窗口「✏️ 编辑」的「自定义 CA 证书」中选择）");
}

// Empty: no step to name.
QString next_step(const event::Failed& failed, Surface surface) {
    if (failed.reason == event::Reason::certificate) return authority_step(surface);
    if (failed.local_refusal) return QStringLiteral("   下一步: 本机此端口上没有程序在监听，请确认服务器已启动");
    return {};
}

}  // namespace

void present(const Event& event, Surface surface, ConnectionView& view, const std::function<void()>& retry) {
    std::visit(
        Overloaded{
            [&](const event::Progress& step) { view._log(step.line); },
            [&](const event::Served& served) { view._log(served.line); },
            [&](const event::Registered& registered) {
                view.show_status(QStringLiteral("🟢 已连接 — ") + registered.agent_id, StatusLook::connected);
                view.set_connect_button(QStringLiteral("🟢 已连接"), ButtonLook::connected, false);
                view.set_disconnect_enabled(true);
                view._log(QStringLiteral("✅ 已连接"));
                view._log(QStringLiteral("   Agent ID: ") + registered.agent_id);
                if (!registered.workspace.isEmpty()) view._log(QStringLiteral("   工作空间: ") + registered.workspace);
                view._log(QStringLiteral("   等待 AI 员工指令..."));
            },
            [&](const event::Refused& refused) {
                view._log(QStringLiteral("❌ 注册失败: ") + refused.error);
                view._log(token_step(surface));
                view.show_status(QStringLiteral("🔴 注册失败"), StatusLook::failed);
                offer_retry(view, retry);
            },
            [&](const event::Failed& failed) {
                switch (failed.reason) {
                    case event::Reason::timed_out:
                        view._log(QStringLiteral("❌ 连接超时（30秒）"));
                        view._log(QStringLiteral("   请检查: 1)网络连接 2)防火墙设置 3)服务器地址"));
                        view.show_status(QStringLiteral("🔴 连接超时"), StatusLook::failed);
                        offer_retry(view, retry);
                        return;
                    case event::Reason::unreachable:
                    case event::Reason::certificate: {
                        view._log(QStringLiteral("❌ 无法连接: ") + failed.text);
                        const QString step = next_step(failed, surface);
                        if (!step.isEmpty()) view._log(step);
                        view.show_status(QStringLiteral("🔴 无法连接"), StatusLook::failed);
                        offer_retry(view, retry);
                        return;
                    }
                    case event::Reason::closed:
                        view._log(QStringLiteral("⚠️ 连接断开: ") + failed.text);
                        view.show_status(QStringLiteral("🔴 已断开"), StatusLook::failed);
                        offer_retry(view, retry);
                        view.set_disconnect_enabled(false);
                        return;
                    case event::Reason::unhandled:
                        view._log(QStringLiteral("❌ 错误: ") + failed.text);
                        view._log(QStringLiteral("   ") + failed.tail);
                        view.show_status(QStringLiteral("🔴 连接异常"), StatusLook::failed);
                        offer_retry(view, retry);
                        view.set_disconnect_enabled(false);
                        return;
                }
            },
            [&](const event::RefusalClosed&) {},
            [&](const event::Retrying&) { show_connecting(view); },
            [&](const event::Announced& announced) {
                view._log(QStringLiteral("🔄 将在 %1 秒后自动重连... (第%2次)")
                              .arg(seconds(RECONNECT_START_MS))
                              .arg(announced.n));
                view.show_status(QStringLiteral("🟡 %1/%2 重连中...").arg(announced.n).arg(MAX_AUTO_RECONNECTS),
                                 StatusLook::connecting);
            },
            [&](const event::Waiting& waiting) {
                view._log(
                    QStringLiteral("🔄 将在 %1 秒后自动重连... (第%2次)").arg(seconds(waiting.delay_ms)).arg(waiting.n));
                view.show_status(QStringLiteral("🟡 下次重连 %1 (第%2次)")
                                     .arg(waiting.at.toString(QStringLiteral("HH:mm:ss")))
                                     .arg(waiting.n),
                                 StatusLook::connecting);
            },
            [&](const event::GaveUp&) {
                view._log(QStringLiteral("⚠️ 自动重连已达上限(%1次)，请手动重试")
                              .arg(MAX_AUTO_RECONNECTS));
                view.show_status(QStringLiteral("🔴 重连失败"), StatusLook::failed);
                offer_retry(view, retry);
            },
            [&](const event::Disconnected&) {
                view.show_status(QStringLiteral("⚪ 已断开"), StatusLook::disconnected);
                view.set_connect_button(QStringLiteral("🔌 重新连接"), ButtonLook::offer, true, retry);
                view.set_disconnect_enabled(false);
                view._log(QStringLiteral("👋 已断开"));
            },
        },
        event);
}

void show_connecting(ConnectionView& view) {
    view.set_connect_button(QStringLiteral("⏳ 连接中..."), ButtonLook::busy, false);
    view.show_status(QStringLiteral("🟡 正在连接..."), StatusLook::connecting);
}

}  // namespace connection
