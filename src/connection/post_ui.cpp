#include "connection/post_ui.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace connection {

namespace {

using Clock = std::chrono::steady_clock;

// Pending actions keyed by (due time, id). Due time and id are both taken under
// the lock, so for equal delays the key order is the posting order, even across
// threads; a single timer on the UI thread is armed for the earliest key.
struct Queue {
    std::mutex mutex;
    std::map<std::pair<Clock::time_point, UiTimerId>, std::function<void()>> pending;
    std::unordered_map<UiTimerId, Clock::time_point> due_of;
    UiTimerId next_id = 1;
    bool wake_queued = false;
};

Queue& queue() {
    static Queue q;
    return q;
}

void pump();

// UI thread only. Parented to the application, so it goes away with it.
QTimer* pump_timer() {
    static QPointer<QTimer> timer;
    if (timer.isNull()) {
        timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, timer, [] { pump(); });
    }
    return timer;
}

void pump() {
    Queue& q = queue();
    const Clock::time_point start = Clock::now();
    {
        std::lock_guard lock(q.mutex);
        q.wake_queued = false;
    }
    // One at a time, so an action that cancels a later one due in the same round
    // takes effect; actions posted meanwhile wait for the next round.
    for (;;) {
        std::function<void()> action;
        {
            std::lock_guard lock(q.mutex);
            auto first = q.pending.begin();
            if (first == q.pending.end() || first->first.first > start) break;
            action = std::move(first->second);
            q.due_of.erase(first->first.second);
            q.pending.erase(first);
        }
        if (action) action();
    }
    std::chrono::milliseconds wait{-1};
    {
        std::lock_guard lock(q.mutex);
        if (!q.pending.empty()) {
            const auto left = q.pending.begin()->first.first - Clock::now();
            wait = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
        }
    }
    QTimer* timer = pump_timer();
    if (wait.count() >= 0) {
        timer->start(wait);
    } else {
        timer->stop();
    }
}

}  // namespace

UiTimerId post_ui(int delay_ms, std::function<void()> action) {
    Queue& q = queue();
    UiTimerId id = 0;
    bool wake = false;
    {
        std::lock_guard lock(q.mutex);
        id = q.next_id++;
        const auto due = Clock::now() + std::chrono::milliseconds(std::max(delay_ms, 0));
        const auto key = std::make_pair(due, id);
        q.pending.emplace(key, std::move(action));
        q.due_of.emplace(id, due);
        // Only a new earliest entry changes when the timer must fire.
        if (q.pending.begin()->first == key && !q.wake_queued && QCoreApplication::instance() != nullptr) {
            q.wake_queued = true;
            wake = true;
        }
    }
    if (wake) {
        if (QCoreApplication* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app, [] { pump(); }, Qt::QueuedConnection);
        }
    }
    return id;
}

UiTimerId post_ui(int delay_ms, const QObject* context, std::function<void()> action) {
    return post_ui(delay_ms, [guard = QPointer<const QObject>(context), action = std::move(action)] {
        if (guard) action();
    });
}

void cancel_ui(UiTimerId id) {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    auto it = q.due_of.find(id);
    if (it == q.due_of.end()) return;
    q.pending.erase(std::make_pair(it->second, id));
    q.due_of.erase(it);
}

}  // namespace connection
