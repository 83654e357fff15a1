/*
 * Works out which screen a window belongs to and fits sizes and positions to it. Sizes go through
 * usable_area, which already leaves out the frame allowance, while keep_on_screen uses the whole
 * available area and counts the frame as part of the window.
 */
#include "desktop/screen_fit.h"

#include <algorithm>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace desktop {

namespace {

const QScreen* screen_of(const QWidget* window) {
    if (window != nullptr) {
        if (window->isVisible() && window->screen() != nullptr) return window->screen();
        // A window not yet shown may report a different screen from the one it will open on, so
        // its parent's is preferred.
        if (const QWidget* parent = window->parentWidget(); parent != nullptr && parent->screen() != nullptr) {
            return parent->window()->screen();
        }
        if (window->screen() != nullptr) return window->screen();
    }
    return QGuiApplication::primaryScreen();
}

QRect available_area(const QWidget* window) {
    const QScreen* screen = screen_of(window);
    // With no screen at all a fixed size stands in, so callers need no null check.
    return screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

QRect usable_area(const QWidget* window) {
    const QRect available = available_area(window);
    // 1024 by 768 becomes 1008 by 728. The floor of 1 keeps the size valid on a tiny screen.
    return {available.topLeft(),
            QSize(std::max(1, available.width() - FRAME_WIDTH), std::max(1, available.height() - FRAME_HEIGHT))};
}

QSize fitted_size(const QWidget* window, QSize wanted) {
    const QSize room = usable_area(window).size();
    QSize fitted = wanted.boundedTo(room);
    // Applied last, so the minimum size wins even over the screen's room.
    if (window != nullptr) fitted = fitted.expandedTo(window->minimumSize());
    return fitted;
}

void resize_to_fit(QWidget* window, QSize wanted) {
    window->resize(fitted_size(window, wanted));
}

void keep_on_screen(QWidget* window) {
    if (window == nullptr || !window->isWindow()) return;
    const QRect available = available_area(window);
    // Shown, the frame is known; before that the room kept for it counts.
    QRect frame = window->frameGeometry();
    // Equal sizes mean no frame is known yet: a 400 by 240 window then counts as 416 by 280.
    if (frame.size() == window->size()) {
        frame.setSize(window->size() + QSize(FRAME_WIDTH, FRAME_HEIGHT));
    }
    // QRect::right() is left + width - 1, hence the + 1. On an area 1920 wide starting at 0, a 416
    // wide frame at 1700 moves to 1504. The outer max makes the left edge win when the frame is
    // too wide.
    const int x = std::max(available.left(), std::min(frame.left(), available.right() + 1 - frame.width()));
    const int y = std::max(available.top(), std::min(frame.top(), available.bottom() + 1 - frame.height()));
    if (x != frame.left() || y != frame.top()) window->move(x, y);
}

}  // namespace desktop
