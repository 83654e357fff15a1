#pragma once

// What the window tests share: letting posted work run, and finding what a
// user sees on the screen.

#include <vector>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

namespace window_test {

// Runs what was posted, deferred deletes included, as a turn of the event
// loop would.
inline void settle() {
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

}  // namespace window_test
