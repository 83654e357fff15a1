#include <QApplication>

#include <cstdlib>

#include <gtest/gtest.h>

// Widget tests run headless unless a display platform was chosen explicitly,
// so test discovery works without a display too. Qt for Windows has no
// headless platform: there the tests use the program's own (under Wine on a
// virtual X display).
int main(int argc, char** argv) {
#ifdef _WIN32
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "windows:fontengine=directwrite");
#else
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
