#pragma once

// Helpers for the window tests: letting queued work run, and finding the
// shown widgets a user would see by their text.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

namespace test_support {

// Runs what is queued, deletions included, as a turn of the event loop would.
inline void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
}

// The shown button of `parent` with this text, or null.
inline QPushButton* button(const QWidget* parent, const QString& text) {
    for (QPushButton* candidate : parent->findChildren<QPushButton*>()) {
        if (candidate->isVisible() && candidate->text() == text) return candidate;
    }
    return nullptr;
}

// The texts of the shown labels of `parent`, in creation order.
inline QStringList label_texts(const QWidget* parent) {
    QStringList texts;
    for (const QLabel* label : parent->findChildren<QLabel*>()) {
        if (label->isVisible()) texts << label->text();
    }
    return texts;
}

}  // namespace test_support
