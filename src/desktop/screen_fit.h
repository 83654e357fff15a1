#pragma once

// Windows that fit the screen they open on: a size the program asks for is
// cut down to the screen's available area (less room for the window
// manager's frame), and a window is moved back inside that area when it
// would stick out. A large scale factor or a small screen otherwise leaves a
// window's buttons out of reach.

#include <QRect>
#include <QSize>

class QWidget;

namespace desktop {

// Room kept around a window for the frame the window manager draws; the
// size of a window that is not shown yet says nothing about its frame.
inline constexpr int FRAME_WIDTH = 16;
inline constexpr int FRAME_HEIGHT = 40;

// The available area of the screen `window` is on (its parent's before it is
// shown, else the primary screen's), less the frame.
QRect usable_area(const QWidget* window);
// `wanted`, no larger than the usable area, but never below the window's
// minimum size.
QSize fitted_size(const QWidget* window, QSize wanted);
// Resizes to fitted_size(wanted).
void resize_to_fit(QWidget* window, QSize wanted);
// Moves a top-level window so that, frame included, it lies within the
// available area; a window larger than that keeps its top left corner in view.
void keep_on_screen(QWidget* window);

}  // namespace desktop
