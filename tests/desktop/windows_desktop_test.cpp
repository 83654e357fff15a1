// What the window program keeps in Windows' own places, against the real
// system calls: the settings file under %APPDATA% and the start at login in
// the per-user Run key.
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "desktop/autostart.h"
#include "settings/config_store.h"
#include "support/test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

TEST(WindowsSettingsFile, lives_in_a_tarnwick_folder_under_appdata_made_on_first_use) {
    TempDir appdata;
    ScopedEnv env("APPDATA", appdata.str());
    auto path = settings::ConfigStore::_get_config_path();
    ASSERT_TRUE(path) << path.error().message;
    const QString expected =
        QDir::toNativeSeparators(QDir(QString::fromStdString(appdata.str())).filePath(QStringLiteral("Tarnwick")));
    EXPECT_EQ(QString::fromStdString(*path), expected + QStringLiteral("\\workspaces.json"));
    EXPECT_TRUE(QFileInfo(expected).isDir());
}

// Wine's own APPDATA (C:\users\NAME\AppData\Roaming), as a program started
// from the Start menu sees it.
TEST(WindowsSettingsFile, follows_the_systems_roaming_application_data_folder) {
    wchar_t roaming[MAX_PATH] = {};
    ASSERT_GT(GetEnvironmentVariableW(L"APPDATA", roaming, MAX_PATH), 0U);
    auto path = settings::ConfigStore::_get_config_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(QString::fromStdString(*path),
              QString::fromWCharArray(roaming) + QStringLiteral("\\Tarnwick\\workspaces.json"));
}

std::wstring run_value() {
    wchar_t data[1024] = {};
    DWORD size = sizeof(data);
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                        L"TarnwickLocalAgent", RRF_RT_REG_SZ, nullptr, data, &size);
    return status == ERROR_SUCCESS ? std::wstring(data) : std::wstring();
}

// The shell reads the value at login; `reg query` is a second reader that
// knows nothing of Qt's settings layer.
TEST(WindowsAutostart, the_run_key_holds_the_quoted_program_path_until_turned_off) {
    const QString program = QStringLiteral("C:/Program Files/Tarnwick Local Agent/tarnwick-agent.exe");
    ASSERT_TRUE(desktop::autostart::set_enabled(true, program));
    EXPECT_TRUE(desktop::autostart::is_enabled());
    EXPECT_EQ(run_value(), L"\"C:\\Program Files\\Tarnwick Local Agent\\tarnwick-agent.exe\"");

    QProcess reg;
    reg.start(QStringLiteral("reg.exe"),
              {QStringLiteral("query"), QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
               QStringLiteral("/v"), QStringLiteral("TarnwickLocalAgent")});
    ASSERT_TRUE(reg.waitForFinished(60000));
    EXPECT_NE(QString::fromLocal8Bit(reg.readAllStandardOutput())
                  .indexOf(QStringLiteral("\"C:\\Program Files\\Tarnwick Local Agent\\tarnwick-agent.exe\"")),
              -1);

    ASSERT_TRUE(desktop::autostart::set_enabled(false, program));
    EXPECT_FALSE(desktop::autostart::is_enabled());
    EXPECT_EQ(run_value(), L"");
    // Turning off what is off succeeds.
    EXPECT_TRUE(desktop::autostart::set_enabled(false, program));
}

}  // namespace
