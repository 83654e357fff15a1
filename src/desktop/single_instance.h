#pragma once

// One program per user and settings file: the first start holds a lock file
// beside the settings and listens on a local socket; a later start finds the
// lock taken, asks the first one to bring its window forward, and ends.

#include <functional>
#include <memory>

#include <QLockFile>
#include <QString>

class QLocalServer;

namespace desktop {

class SingleInstance {
public:
    // `settings_file` names the program's settings; its folder holds the lock.
    explicit SingleInstance(const QString& settings_file);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this is the only program: it then answers later starts by
    // calling `on_activate`. False when another one runs; that one has been
    // asked to show its window (as far as it could be reached).
    bool claim(std::function<void()> on_activate);

    // The local socket's name, the same for every start on one settings file.
    const QString server_name;

private:
    QLockFile lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace desktop
