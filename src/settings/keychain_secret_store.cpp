#include "settings/secret_store.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <qt6keychain/keychain.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

namespace settings {

using local_agent::ErrorKind;
using local_agent::make_error;
using local_agent::Result;

namespace {

struct Outcome {
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString error_text;
    QString text;
};

template <class Job>
void take_answer(Outcome& outcome, QKeychain::Job* done) {
    outcome.finished = true;
    outcome.error = done->error();
    outcome.error_text = done->errorString();
    if constexpr (std::is_same_v<Job, QKeychain::ReadPasswordJob>) {
        outcome.text = static_cast<QKeychain::ReadPasswordJob*>(done)->textData();
    }
}

Outcome timed_out(int timeout_ms) {
    Outcome outcome;
    outcome.error = QKeychain::OtherError;
    outcome.error_text = QStringLiteral("密钥库在 %1 秒内没有响应").arg(timeout_ms / 1000);
    return outcome;
}

// On the application's thread: starts the job and waits for it in a local
// loop. A job that outlives the time-out is left to delete itself when it
// finishes; its connection to the local loop goes with the loop, so a late
// answer touches nothing here.
template <class Job, class Prepare>
Outcome run_here(const QString& service, const std::string& account, int timeout_ms, Prepare prepare) {
    auto job = std::make_unique<Job>(service);
    job->setAutoDelete(false);
    job->setKey(QString::fromStdString(account));
    prepare(*job);

    Outcome outcome;
    QEventLoop loop;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&outcome, &loop](QKeychain::Job* done) {
        take_answer<Job>(outcome, done);
        loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    job->start();
    if (!outcome.finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!outcome.finished) {
        job.release()->setAutoDelete(true);
        return timed_out(timeout_ms);
    }
    return outcome;
}

// On any other thread: QtKeychain keeps its jobs in a queue of the
// application's thread, so the job is started there, where it runs
// asynchronously, and only this thread waits for its answer. An answer
// after the time-out lands in the shared state and goes with it.
template <class Job, class Prepare>
Outcome run_elsewhere(const QString& service, const std::string& account, int timeout_ms, Prepare prepare) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable answered;
        Outcome outcome;
    };
    auto shared = std::make_shared<Shared>();
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return timed_out(0);
    QMetaObject::invokeMethod(
        app,
        [shared, service, key = QString::fromStdString(account), prepare] {
            auto* job = new Job(service);
            job->setAutoDelete(true);
            job->setKey(key);
            prepare(*job);
            QObject::connect(job, &QKeychain::Job::finished, [shared](QKeychain::Job* done) {
                const std::lock_guard lock(shared->mutex);
                take_answer<Job>(shared->outcome, done);
                shared->answered.notify_all();
            });
            job->start();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(shared->mutex);
    if (!shared->answered.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                   [&shared] { return shared->outcome.finished; })) {
        return timed_out(timeout_ms);
    }
    return shared->outcome;
}

template <class Job, class Prepare>
Outcome run_job(const QString& service, const std::string& account, int timeout_ms, Prepare prepare) {
    const QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || QThread::currentThread() == app->thread()) {
        return run_here<Job>(service, account, timeout_ms, prepare);
    }
    return run_elsewhere<Job>(service, account, timeout_ms, prepare);
}

local_agent::Error to_error(const Outcome& outcome) {
    // Both kinds of refusal become permission; every other error, the time-out included, becomes
    // io.
    const bool denied = outcome.error == QKeychain::AccessDenied || outcome.error == QKeychain::AccessDeniedByUser;
    QString text = outcome.error_text;
    if (text.isEmpty()) text = QStringLiteral("密钥库错误 %1").arg(static_cast<int>(outcome.error));
    return make_error(denied ? ErrorKind::permission : ErrorKind::io, text.toStdString());
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(QString service, int timeout_ms)
    : service_(std::move(service)), timeout_ms_(timeout_ms) {}

Result<std::optional<std::string>> KeychainSecretStore::read(const std::string& account) {
    const Outcome outcome = run_job<QKeychain::ReadPasswordJob>(service_, account, timeout_ms_, [](auto&) {});
    // An empty optional means no such entry, distinct from a stored empty string.
    if (outcome.error == QKeychain::EntryNotFound) return std::optional<std::string>();
    if (outcome.error != QKeychain::NoError) return to_error(outcome);
    return std::optional<std::string>(outcome.text.toStdString());
}

Result<void> KeychainSecretStore::write(const std::string& account, const std::string& secret) {
    const QString text = QString::fromStdString(secret);
    const Outcome outcome = run_job<QKeychain::WritePasswordJob>(
        service_, account, timeout_ms_, [text](QKeychain::WritePasswordJob& job) { job.setTextData(text); });
    if (outcome.error != QKeychain::NoError) return to_error(outcome);
    return {};
}

Result<void> KeychainSecretStore::remove(const std::string& account) {
    const Outcome outcome = run_job<QKeychain::DeletePasswordJob>(service_, account, timeout_ms_, [](auto&) {});
    // Removing an absent account succeeds, so a removal can be repeated.
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound) return to_error(outcome);
    return {};
}

}  // namespace settings
