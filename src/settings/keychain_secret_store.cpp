/*
 * Reads, writes and deletes single secrets in the system keychain through QtKeychain, whose jobs
 * answer asynchronously, while callers here get a blocking call. Each of the three operations runs
 * one job through a shared helper, which spins a local event loop until the job finishes or the
 * time-out passes. The collected outcome then becomes a Result, with a missing entry treated as a
 * normal answer.
 */
#include "settings/secret_store.h"

#include <memory>
#include <type_traits>
#include <utility>

#include <qt6keychain/keychain.h>
#include <QEventLoop>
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

// Starts the job and waits for it. A job that outlives the time-out is left
// to delete itself when it finishes; its connection to the local loop goes
// with the loop, so a late answer touches nothing here.
template <class Job, class Prepare>
Outcome run_job(const QString& service, const std::string& account, int timeout_ms, Prepare prepare) {
    auto job = std::make_unique<Job>(service);
    // With auto-delete off the unique_ptr is the sole owner; otherwise the job would also delete
    // itself after finishing.
    job->setAutoDelete(false);
    job->setKey(QString::fromStdString(account));
    prepare(*job);

    Outcome outcome;
    QEventLoop loop;
    QObject::connect(job.get(), &QKeychain::Job::finished, &loop, [&outcome, &loop](QKeychain::Job* done) {
        outcome.finished = true;
        outcome.error = done->error();
        outcome.error_text = done->errorString();
        // Only a read job brings text back, so the cast is compiled for that job type alone.
        if constexpr (std::is_same_v<Job, QKeychain::ReadPasswordJob>) {
            outcome.text = static_cast<QKeychain::ReadPasswordJob*>(done)->textData();
        }
        loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    job->start();
    // A job that finishes inside start() has already called quit() on a loop not yet running,
    // which has no effect; exec() would then wait for the timer. User input is held back during
    // the wait.
    if (!outcome.finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!outcome.finished) {
        job.release()->setAutoDelete(true);
        outcome.error = QKeychain::OtherError;
        // Integer division: 2500 ms is reported as 2 seconds.
        outcome.error_text = QStringLiteral("密钥库在 %1 秒内没有响应").arg(timeout_ms / 1000);
    }
    return outcome;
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
        service_, account, timeout_ms_, [&text](QKeychain::WritePasswordJob& job) { job.setTextData(text); });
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
