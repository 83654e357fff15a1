// post_ui/cancel_ui: actions run on the UI thread, same-delay actions in
// posting order whatever thread posted them, and cancelling is idempotent.

#include <gtest/gtest.h>

#include <QThread>

#include <mutex>
#include <thread>
#include <vector>

#include "connection/post_ui.h"
#include "support/connection_support.h"

namespace {

using connection::cancel_ui;
using connection::post_ui;
using connection_test::spin;
using connection_test::wait_until;

// Exercises post_ui and cancel_ui with the test's own thread as the UI thread, so posted actions
// run only while wait_until or spin is waiting. The actions capture locals by reference, which is
// why a test waits for them before it returns. Delays are short, and order and counts are checked
// rather than exact times.
TEST(PostUi, same_delay_runs_in_posting_order_across_threads_on_the_ui_thread) {
    for (const int delay : {0, 30}) {
        SCOPED_TRACE(delay);
        std::vector<int> order;
        std::mutex posting;  // makes "posting order" one total order to compare with
        std::vector<int> posted;
        bool all_on_ui_thread = true;
        QThread* ui = QThread::currentThread();
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    const int value = t * 1000 + i;
                    // Held across both the record and the post; otherwise another thread could
                    // slip in between and the two orders would differ without any fault in
                    // post_ui.
                    std::lock_guard lock(posting);
                    posted.push_back(value);
                    post_ui(delay, [&, value] {
                        all_on_ui_thread = all_on_ui_thread && QThread::currentThread() == ui;
                        // Needs no lock, as the actions run on one thread, one after the other.
                        order.push_back(value);
                    });
                }
            });
        }
        // After the join, `posted` holds all 800 values and can be read without the mutex.
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(wait_until([&] { return order.size() == posted.size(); }));
        EXPECT_EQ(order, posted);
        EXPECT_TRUE(all_on_ui_thread);
    }
}

TEST(PostUi, shorter_delay_runs_first_and_nothing_runs_early) {
    std::vector<std::string> order;
    QElapsedTimer clock;
    clock.start();
    qint64 late_at = -1;
    // Posted in the reverse of the expected order, so posting order alone cannot pass.
    post_ui(150, [&] {
        order.push_back("late");
        late_at = clock.elapsed();
    });
    post_ui(0, [&] { order.push_back("now"); });
    post_ui(50, [&] { order.push_back("soon"); });
    ASSERT_TRUE(wait_until([&] { return order.size() == 3; }));
    EXPECT_EQ(order, (std::vector<std::string>{"now", "soon", "late"}));
    EXPECT_GE(late_at, 150);
}

TEST(PostUi, cancel_withdraws_a_pending_action_and_ignores_spent_ids) {
    int ran = 0;
    // The amounts tell the actions apart: 1 means only the kept one ran, 101 both.
    const auto cancelled = post_ui(20, [&] { ran += 100; });
    const auto kept = post_ui(20, [&] { ran += 1; });
    cancel_ui(cancelled);
    cancel_ui(cancelled);  // twice: nothing
    ASSERT_TRUE(wait_until([&] { return ran != 0; }));
    spin(60);
    EXPECT_EQ(ran, 1);
    cancel_ui(kept);  // already ran: nothing
    cancel_ui(0);
    // Shows that the needless cancels left later posting intact.
    int later = 0;
    post_ui(0, [&] { ++later; });
    ASSERT_TRUE(wait_until([&] { return later == 1; }));
}

TEST(PostUi, an_action_may_cancel_one_due_in_the_same_round) {
    bool second_ran = false;
    // Captured by reference because the id is assigned only after the first action is posted; that
    // action reads it when it runs.
    connection::UiTimerId second = 0;
    post_ui(10, [&] { cancel_ui(second); });
    second = post_ui(10, [&] { second_ran = true; });
    spin(100);
    EXPECT_FALSE(second_ran);
}

}  // namespace
