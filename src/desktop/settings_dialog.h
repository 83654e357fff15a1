#pragma once

// The program's own settings: keep running in the tray when the window is
// closed, start at login, and the workspace connected at start.

#include "desktop/editor_dialog.h"

class QCheckBox;
class QComboBox;

namespace desktop {

class SettingsDialog final : public EditorDialog {
public:
    explicit SettingsDialog(AgentApp& app);

private:
    void save();

    AgentApp& app_;
    QCheckBox* keep_in_tray_ = nullptr;
    QCheckBox* start_at_login_ = nullptr;
    QCheckBox* retry_forever_ = nullptr;
    QComboBox* auto_connect_ = nullptr;
};

}  // namespace desktop
