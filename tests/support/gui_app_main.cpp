#include <QApplication>

#include <cstdlib>

#include <gtest/gtest.h>

// Widget tests run headless unless a display platform was chosen explicitly,
// so test discovery works without a display too.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
