#pragma once

// Turns the platform's termination requests (SIGINT and SIGTERM; console
// control events on Windows) into a signal on the UI thread.

#include <QObject>

namespace cli {

class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    explicit ShutdownSignals(QObject* parent = nullptr);
    ~ShutdownSignals() override;

Q_SIGNALS:
    void requested();
};

}  // namespace cli
