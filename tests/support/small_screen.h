#pragma once

#include <QSize>

// The screen small_screen_main.cpp gives its tests.
namespace small_screen {

inline constexpr QSize PIXELS(1600, 1000);
inline constexpr int SCALE = 2;

}  // namespace small_screen
