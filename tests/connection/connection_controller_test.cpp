// The controller's transitions through a recording view: automatic
// reconnection series, retries during either timer, disconnects, and the
// identity of the current attempt.

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <memory>

#include "connection/connection_controller.h"
#include "support/connection_support.h"
#include "support/test_support.h"

namespace {

using namespace connection_test;
using connection::AttemptInputs;
using connection::ConnectionController;
using connection::ControllerOptions;

// Runs a real ConnectionController against loopback sockets: a scripted server, a peer with no
// registration to offer, or a port nobody listens on. The fixture's start() shortens the two
// reconnection delays, opens a workspace in a temporary folder and makes the first attempt; the
// tests then press the view's button, call the controller directly or close sockets from the
// server's side. Results are read from the recording view's log, status and event list, from
// signal counters and from what the server received. Waiting goes through wait_until and spin, and
// a fixed spin after an expected event gives an unwanted extra one time to show up.
const std::string TOKEN = "controller-token";

QString refused_url() {
    return QStringLiteral("ws://127.0.0.1:%1/agent").arg(refused_port());
}

class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() : server(TOKEN) {}
    // The controller goes first, while the server, view and folder it uses still exist; the wait
    // then keeps worker threads from outliving the fixture. A test that already reset the
    // controller is fine, as resetting an empty unique_ptr does nothing.
    void TearDown() override {
        controller.reset();
        EXPECT_TRUE(wait_workers_gone());
    }

    void start(const QString& url, int announce_ms, int start_ms,
               const std::function<void(ControllerOptions&)>& adjust = {}) {
        ControllerOptions options;
        options.reconnect_announce_ms = announce_ms;
        options.reconnect_start_ms = start_ms;
        options.loop.timings.close_timeout_ms = 1000;
        if (adjust) adjust(options);
        controller = std::make_unique<ConnectionController>(options);
        controller->set_view(&view);
        QObject::connect(controller.get(), &ConnectionController::reconnect_limit_reached, controller.get(),
                         [this] { ++limit_signals; });
        QObject::connect(controller.get(), &ConnectionController::registration_refused, controller.get(),
                         [this] { ++refused_signals; });
        auto access = ConnectionController::open_workspace(dir.str());
        ASSERT_TRUE(access.ok());
        inputs = AttemptInputs{s(url), TOKEN, dir.str(), {}};
        controller->_connect_workspace([this] { return inputs; }, *access);
    }
    int attempts() const { return view.count_prefix("目标: "); }

    test_support::TempDir dir;
    TestServer server;
    RecordingView view;
    AttemptInputs inputs;
    std::unique_ptr<ConnectionController> controller;
    int limit_signals = 0;
    int refused_signals = 0;
};

TEST_F(ControllerTest, series_of_failures_gives_up_after_ten_automatic_attempts) {
    start(refused_url(), 20, 30);
    ASSERT_TRUE(wait_until([&] { return limit_signals > 0; }, 30000));
    // A further round would need only about 50 ms, so an eleventh automatic attempt or a second
    // limit signal would appear within this time.
    spin(200);
    EXPECT_EQ(attempts(), 11);  // the first and ten automatic ones
    for (int n = 1; n <= 10; ++n) {
        EXPECT_TRUE(view.has_log("🔄 将在 5 秒后自动重连... (第" + std::to_string(n) + "次)")) << n;
    }
    // Together with the loop above this shows that each number was announced exactly once. The
    // closing limit line starts with another sign and is not counted.
    EXPECT_EQ(view.count_prefix("🔄 "), 10);
    EXPECT_EQ(view.logs.back(), "⚠️ 自动重连已达上限(10次)，请手动重试");
    EXPECT_EQ(view.status, "🔴 重连失败");
    EXPECT_EQ(view.button, "🔌 重试");
    EXPECT_TRUE(view.button_enabled);
    EXPECT_EQ(limit_signals, 1);
    EXPECT_FALSE(controller->reconnect_pending());

    // The user's retry starts a new series from the count 0.
    view.press_connect();
    EXPECT_EQ(view.status, "🟡 正在连接...");
    // The log is kept across the retry: ten earlier announcements plus the first of the new series
    // make 11.
    ASSERT_TRUE(wait_until([&] { return view.count_prefix("🔄 ") == 11; }));
    EXPECT_EQ(view.logs.back(), "🔄 将在 5 秒后自动重连... (第1次)");
}

TEST(Backoff, doubles_up_to_the_cap_and_varies_by_at_most_half) {
    const connection::Backoff usual;
    struct Row {
        int k;
        double random;
        qint64 delay_ms;
    };
    for (const Row& row : std::vector<Row>{{1, 0.5, 10000},
                                           {2, 0.5, 20000},
                                           {5, 0.5, 160000},
                                           {6, 0.5, 300000},  // 320 s, held at the cap
                                           {1000000, 0.5, 300000},
                                           {1, 0.0, 5000},
                                           {1, 0.999999, 15000},
                                           {6, 0.0, 150000},
                                           {6, 0.999999, 450000},
                                           {3, -1.0, 20000},  // a source out of range is held to [0, 1]
                                           {3, 7.0, 60000}}) {
        EXPECT_EQ(connection::backoff_delay_ms(usual, row.k, row.random), row.delay_ms) << row.k << " " << row.random;
    }
}

// After the ten of the series, "一直重连" goes on with the backoff: the delay
// drawn and the wall-clock time of the next attempt are shown; no limit is
// reached. The clock and the random source are the test's.
TEST_F(ControllerTest, retrying_forever_shows_the_next_attempt_and_never_gives_up) {
    struct Row {
        double random;
        std::string line;
        std::string status;
    };
    for (const Row& row :
         std::vector<Row>{{0.0, "🔄 将在 5 秒后自动重连... (第11次)", "🟡 下次重连 01:02:08 (第11次)"},
                          {0.75, "🔄 将在 13 秒后自动重连... (第11次)", "🟡 下次重连 01:02:15 (第11次)"}}) {
        SCOPED_TRACE(row.random);
        view = RecordingView();
        start(refused_url(), 1, 1, [&](ControllerOptions& options) {
            options.retry_forever = true;
            options.clock = [] { return QDateTime(QDate(2027, 1, 1), QTime(1, 2, 3)); };
            options.random = [r = row.random] { return r; };
        });
        ASSERT_TRUE(wait_until([&] { return view.count_prefix("🔄 ") == 11; }, 30000));
        EXPECT_EQ(view.logs.back(), row.line);
        EXPECT_EQ(view.status, row.status);
        EXPECT_EQ(view.status_look, "connecting");
        EXPECT_TRUE(controller->reconnect_pending());
        EXPECT_EQ(limit_signals, 0);
        controller.reset();
        ASSERT_TRUE(wait_workers_gone());
    }

    // With short delays the attempts go on past the series, each announced.
    view = RecordingView();
    start(refused_url(), 1, 1, [](ControllerOptions& options) {
        options.retry_forever = true;
        options.backoff = connection::Backoff{5, 20, 0.5};
    });
    ASSERT_TRUE(wait_until([&] { return view.count_prefix("🔄 ") >= 15; }, 30000));
    EXPECT_EQ(limit_signals, 0);
    EXPECT_FALSE(view.has_log("⚠️ 自动重连已达上限(10次)，请手动重试"));
    EXPECT_GE(attempts(), 15);
}

TEST_F(ControllerTest, reconnection_waits_2000_then_5000_ms) {
    start(refused_url(), 2000, 5000);
    ASSERT_TRUE(wait_until([&] { return view.status == "🔴 无法连接"; }));
    // The clock starts when the failure is noticed, slightly after the controller's timer did,
    // hence lower bounds 50 ms under the nominal 2000 and 5000. The upper bounds leave 600 ms for
    // a loaded machine and still tell the two delays apart.
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(wait_until([&] { return view.count_prefix("🔄 ") == 1; }, 5000));
    const qint64 announced = clock.elapsed();
    EXPECT_EQ(view.status, "🟡 1/10 重连中...");
    EXPECT_EQ(view.status_look, "connecting");
    ASSERT_TRUE(wait_until([&] { return attempts() == 2; }, 10000));
    const qint64 started = clock.elapsed();
    EXPECT_GE(announced, 1950);
    EXPECT_LT(announced, 2600);
    EXPECT_GE(started - announced, 4950);
    EXPECT_LT(started - announced, 5600);
}

TEST_F(ControllerTest, refused_registration_is_never_retried) {
    // Answers the registration with an error, so the connection itself succeeds and only the
    // registration fails.
    server.reply = [](const json::Object&) {
        return std::optional<std::string>(R"({"type": "error", "error": "no"})");
    };
    start(server.url(), 20, 30);
    ASSERT_TRUE(wait_until([&] { return refused_signals == 1; }));
    EXPECT_TRUE(server.last().closed);  // the signal follows the close
    // Six times the 50 ms an automatic round would take.
    spin(300);
    EXPECT_EQ(attempts(), 1);
    EXPECT_EQ(server.connections(), 1);
    EXPECT_FALSE(controller->reconnect_pending());
    EXPECT_EQ(view.status, "🔴 注册失败");
}

TEST_F(ControllerTest, retry_during_either_timer_starts_exactly_one_attempt) {
    for (const bool during_second : {false, true}) {
        SCOPED_TRACE(during_second ? "5000 ms timer" : "2000 ms timer");
        // Clears the log and counts of the previous pass. This is possible only because that pass
        // ended by destroying its controller, which held a pointer to this view.
        view = RecordingView{};
        start(refused_url(), 400, 1000);
        ASSERT_TRUE(wait_until([&] { return view.status == "🔴 无法连接"; }));
        if (during_second) {
            ASSERT_TRUE(wait_until([&] { return view.count_prefix("🔄 ") == 1; }));
        }
        ASSERT_TRUE(controller->reconnect_pending());
        // 0 when the press falls in the first timer, 1 when it falls in the second, so the
        // expected totals below are 1 and 2.
        const int announced = view.count_prefix("🔄 ");
        QElapsedTimer clock;
        clock.start();
        view.press_connect();
        EXPECT_FALSE(controller->reconnect_pending());
        EXPECT_EQ(controller->_reconnect_count.load(), 0);
        // The new attempt fails at once and announces its own reconnection
        // 400 ms later, starting it at 1400 ms. Had the cancelled timer fired,
        // there would be a second announcement or a third attempt by 1200 ms.
        spin(1200 - static_cast<int>(clock.elapsed()));
        EXPECT_EQ(view.count_prefix("🔄 "), announced + 1);
        EXPECT_EQ(view.logs.back(), "🔄 将在 5 秒后自动重连... (第1次)");
        // The failed first attempt and the pressed one; the automatic successor is not due until
        // 1400 ms.
        EXPECT_EQ(attempts(), 2);
        controller.reset();
        ASSERT_TRUE(wait_workers_gone());
    }
}

TEST_F(ControllerTest, disconnect_while_serving_then_reconnect_from_zero) {
    start(server.url(), 20, 30);
    ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));
    // A count that is not zero makes the reset by the later press visible.
    controller->_reconnect_count = 3;
    controller->_disconnect();
    EXPECT_EQ(view.status, "⚪ 已断开");
    EXPECT_EQ(view.status_look, "disconnected");
    EXPECT_EQ(view.button, "🔌 重新连接");
    EXPECT_FALSE(view.disconnect_enabled);
    EXPECT_EQ(view.logs.back(), "👋 已断开");
    EXPECT_FALSE(controller->connected);
    ASSERT_TRUE(wait_until([&] { return server.last().closed; }));
    spin(200);  // the closure reaches nothing: no reconnection, no more lines
    EXPECT_EQ(view.logs.back(), "👋 已断开");
    EXPECT_FALSE(controller->reconnect_pending());

    view.press_connect();
    EXPECT_EQ(controller->_reconnect_count.load(), 0);
    EXPECT_FALSE(controller->_user_disconnect);
    ASSERT_TRUE(wait_until([&] { return server.connections() == 2 && view.status == "🟢 已连接 — agent-1"; }));
    EXPECT_EQ(view.count_prefix("正在连接 "), 1);  // a retry keeps the log and adds no connect line
}

TEST_F(ControllerTest, disconnect_during_a_long_request_leaves_nothing_of_the_old_attempt_on_screen) {
    start(server.url(), 20, 30);
    ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));
    server.send(pausing_exec("old", 2000));
    ASSERT_TRUE(wait_until([&] { return view.has_log("📨 run_command: "); }));
    spin(100);  // the command is running

    QElapsedTimer clock;
    clock.start();
    controller->_disconnect();
    view.press_connect();
    EXPECT_LT(clock.elapsed(), 100);  // neither waits for the busy worker
    ASSERT_TRUE(wait_until([&] { return server.connections() == 2 && view.status == "🟢 已连接 — agent-1"; }));
    const std::size_t mark = view.events.size();

    // The old worker's command is ended with its connection, its answer
    // dropped; the worker closes and ends: none of it reaches the view or the
    // shared flags.
    ASSERT_TRUE(wait_until([&] { return nth_client(server, 0).closed; }, 10000));
    EXPECT_EQ(nth_client(server, 0).received.size(), 1u);  // the hello alone
    spin(300);
    EXPECT_EQ(view.events.size(), mark);
    EXPECT_TRUE(controller->connected);
    EXPECT_EQ(view.count_prefix("   ✅ 完成"), 0);
    EXPECT_EQ(view.count_prefix("⚠️"), 0);
    const json::Object result =
        parse_object(*server.request(R"({"type": "exec", "id": "new", "action": "workspace_info"})"));
    EXPECT_EQ(*result.find("id"), json::Value("new"));
}

TEST_F(ControllerTest, disconnect_while_connecting_ends_the_attempt_silently) {
    TcpPeer silent;
    start(silent.url(), 20, 30);
    ASSERT_TRUE(wait_until([&] { return view.has_log("建立 WebSocket 连接..."); }));
    controller->_disconnect();
    // The controller is still alive here, so the worker must end because of the disconnect and not
    // through destruction.
    ASSERT_TRUE(wait_workers_gone());
    spin(100);
    EXPECT_EQ(view.logs.back(), "👋 已断开");
    EXPECT_FALSE(controller->reconnect_pending());
}

TEST_F(ControllerTest, registration_resets_the_count_of_a_later_series) {
    start(server.url(), 20, 30);
    ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));
    close_normally(server.last());
    ASSERT_TRUE(wait_until([&] { return server.connections() == 2 && view.status == "🟢 已连接 — agent-1"; }));
    EXPECT_EQ(view.count_prefix("🔄 将在 5 秒后自动重连... (第1次)"), 1);
    EXPECT_EQ(controller->_reconnect_count.load(), 0);
    close_normally(server.last());
    ASSERT_TRUE(wait_until([&] { return server.connections() == 3 && view.status == "🟢 已连接 — agent-1"; }));
    EXPECT_EQ(view.count_prefix("🔄 将在 5 秒后自动重连... (第1次)"), 2);
    EXPECT_EQ(view.count_prefix("🔄 将在 5 秒后自动重连... (第2次)"), 0);
}

TEST_F(ControllerTest, stale_reconnection_request_is_dropped) {
    // A failure's request to reconnect that arrives after the user pressed
    // retry belongs to an attempt that is no longer current.
    start(refused_url(), 300, 300);
    ASSERT_TRUE(wait_until([&] { return controller->reconnect_pending(); }));
    // Saved before the press, which makes another attempt the current one.
    const connection::AttemptId old_attempt = controller->current_attempt();
    view.press_connect();
    controller->_schedule_auto_reconnect(old_attempt);
    // Checked without spinning in between, so that a reconnection scheduled by the new attempt's
    // own failure is not mistaken for the stale one.
    EXPECT_FALSE(controller->reconnect_pending());
}

}  // namespace

namespace {

// However a connection ends, the command it runs ends with it, and its
// answer goes nowhere: not to the old connection, not to a new one.
enum class Ending { disconnect, controller_destroyed, server_closed, reconnect };

class CommandEnding : public ControllerTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(CommandEnding, ends_the_running_command_and_drops_its_answer) {
    start(server.url(), 600000, 600000);
    ASSERT_TRUE(wait_until([&] { return view.status == "🟢 已连接 — agent-1"; }));
    const test_support::GrowingCommand growing(dir.path());
    server.send(test_support::GrowingCommand::exec_message());
    const auto wait = [](int ms) { spin(ms); };
    ASSERT_TRUE(growing.started(wait));

    switch (GetParam()) {
        case Ending::disconnect:
            controller->_disconnect();
            break;
        case Ending::controller_destroyed:
            controller.reset();
            break;
        case Ending::server_closed:
            close_normally(server.last());
            break;
        case Ending::reconnect:
            controller->_retry_connect(true);
            break;
    }
    EXPECT_TRUE(growing.stops_within_a_second(wait));
    if (GetParam() == Ending::reconnect) {
        EXPECT_TRUE(wait_until([&] { return server.connections() == 2 && server.registered(); }));
        spin(200);
    }
    for (int i = 0; i < server.connections(); ++i) {
        for (const std::string& message : nth_client(server, static_cast<std::size_t>(i)).received) {
            EXPECT_EQ(message.find("\"grow\""), std::string::npos);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, CommandEnding,
                         ::testing::Values(Ending::disconnect, Ending::controller_destroyed, Ending::server_closed,
                                           Ending::reconnect),
                         [](const ::testing::TestParamInfo<Ending>& ending) -> std::string {
                             switch (ending.param) {
                                 case Ending::disconnect:
                                     return "disconnect";
                                 case Ending::controller_destroyed:
                                     return "controller_destroyed";
                                 case Ending::server_closed:
                                     return "server_closed";
                                 case Ending::reconnect:
                                     return "reconnect";
                             }
                             // Reached by no enumerator, but the function must return a string on
                             // every path.
                             return "";
                         });

}  // namespace
