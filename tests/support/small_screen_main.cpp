#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/small_screen.h"

// The window tests on a small screen at twice the scale: a screen of
// SMALL_SCREEN_PIXELS on the offscreen platform, which the program sees as
// half as many pixels each way. Both must be set before the application
// object, whatever platform the test runner chose.
int main(int argc, char** argv) {
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("screens.json"));
    QFile file(config);
    if (!dir.isValid() || !file.open(QIODevice::WriteOnly)) return 2;
    file.write(QByteArray(R"({"screens": [{"name": "small", "x": 0, "y": 0, "width": )") +
               QByteArray::number(small_screen::PIXELS.width()) + R"(, "height": )" +
               QByteArray::number(small_screen::PIXELS.height()) +
               R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    file.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    qputenv("QT_SCALE_FACTOR", QByteArray::number(small_screen::SCALE));
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
