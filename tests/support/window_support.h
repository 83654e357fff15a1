#pragma once

// What the window tests share: letting posted work run, and finding what a
// user sees on the screen.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include "desktop/agent_app.h"
#include "desktop/prompts.h"
#include "settings/config_store.h"
#include "support/connection_support.h"
#include "support/test_support.h"

namespace window_test {

// Runs what was posted, deferred deletes included, as a turn of the event
// loop would; a save under way (its secret-store calls run on a thread of
// their own) is waited for, up to 30 s, and its outcome taken in.
inline void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    if (settings::ConfigStore::calls_in_flight() > 0) {
        connection_test::wait_until([] { return settings::ConfigStore::calls_in_flight() == 0; }, 30000);
    }
    // A call that ended meanwhile has posted its outcome; what that redraws
    // is shown and deleted a turn later.
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// The visible button below `parent` with exactly this text, or nullptr.
inline QPushButton* button(const QWidget* parent, const QString& text) {
    for (QPushButton* candidate : parent->findChildren<QPushButton*>()) {
        if (candidate->isVisible() && candidate->text() == text) return candidate;
    }
    return nullptr;
}

// The texts of the visible labels below `parent`, in the order they were made.
inline QStringList label_texts(const QWidget* parent) {
    QStringList texts;
    for (const QLabel* label : parent->findChildren<QLabel*>()) {
        if (label->isVisible()) texts << label->text();
    }
    return texts;
}

inline bool has_role(const QWidget* widget, const char* role) {
    return widget->property("role").toString() == QLatin1String(role);
}

// Visible widgets of a kind and role below `parent`, in the order they were made.
template <class W>
std::vector<W*> shown(const QWidget* parent, const char* role) {
    std::vector<W*> found;
    for (W* widget : parent->findChildren<W*>()) {
        if (widget->isVisible() && has_role(widget, role)) found.push_back(widget);
    }
    return found;
}

// The window program on a settings file in a private settings folder, its
// prompts scripted. Workers it leaves busy are waited for when the test ends.
class AppTest : public ::testing::Test, protected test_support::SettingsFolder {
protected:
    ~AppTest() override {
        app.reset();
        // A worker left busy with a request ends when the request does.
        EXPECT_TRUE(connection_test::wait_workers_gone(20000));
    }
    // Writes the settings file, starts the program and shows its window.
    void start(const std::string& settings) {
        write_settings(settings);
        app = std::make_unique<desktop::AgentApp>(settings::ConfigStore::_get_config_path().value());
        app->prompts = &prompts;
        app->root->show();
        settle();
    }

    desktop::ScriptedPrompts prompts;
    std::unique_ptr<desktop::AgentApp> app;
};

}  // namespace window_test
