// One program per settings file: a second start shows the first window and ends.

#include <filesystem>

#include <gtest/gtest.h>
#include <QProcess>
#include <QProcessEnvironment>

#include "desktop/single_instance.h"
#include "support/connection_support.h"
#include "support/test_support.h"
#include "support/window_support.h"

namespace {

using connection_test::wait_until;
namespace fs = std::filesystem;

// The inner block sets the lifetimes: `second` has to fail while `first` still holds the claim,
// and `later` can succeed after the block because `first` is gone by then. `shown` lives outside
// it, since the callback writes to it by reference and the last check reads it.
TEST(SingleInstance, a_second_claim_fails_and_brings_the_first_forward) {
    test_support::TempDir dir;
    const QString settings = QString::fromStdString((dir.path() / "workspaces.json").string());
    int shown = 0;
    {
        desktop::SingleInstance first(settings);
        ASSERT_TRUE(first.claim([&] { ++shown; }));
        desktop::SingleInstance second(settings);
        EXPECT_FALSE(second.claim([] {}));
        EXPECT_TRUE(wait_until([&] { return shown == 1; }));
        // Another settings file is another program.
        test_support::TempDir other;
        desktop::SingleInstance elsewhere(QString::fromStdString((other.path() / "workspaces.json").string()));
        EXPECT_TRUE(elsewhere.claim([] {}));
    }
    // Once the first has ended, a new start runs.
    desktop::SingleInstance later(settings);
    EXPECT_TRUE(later.claim([] {}));
    // Still 1: neither the claim on the other settings file nor the later one on the same file ran
    // the first callback again.
    EXPECT_EQ(shown, 1);
}

// The program itself, twice on one settings folder.
TEST(SingleInstance, the_program_started_twice_keeps_one_running) {
    test_support::TempDir appdata;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both processes get the same temporary folder, so they meet on one lock and stay away from
    // the settings of whoever runs the test.
    env.insert(QStringLiteral("APPDATA"), QString::fromStdString(appdata.str()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(QStringLiteral(TARNWICK_AGENT_EXE), {});
    ASSERT_TRUE(first.waitForStarted());
    const fs::path lock = appdata.path() / "Tarnwick" / "tarnwick-agent.lock";
    // The lock file is the sign that the first process has got far enough. A second one started
    // earlier could win the race and become the one that stays.
    ASSERT_TRUE(wait_until([&] { return fs::exists(lock); }));

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(TARNWICK_AGENT_EXE), {});
    // Without the time limit, a second program that wrongly kept running would hang the test
    // instead of failing it.
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(QString::fromUtf8(second.readAllStandardOutput()).contains(QStringLiteral("已在运行")));
    EXPECT_EQ(first.state(), QProcess::Running);
    first.kill();
    first.waitForFinished();
}

}  // namespace
