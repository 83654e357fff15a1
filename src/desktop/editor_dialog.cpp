/*
 * Gives the editor dialogs one frame, look and set of widget helpers, and carries their
 * configuration changes through to the store. A derived constructor fills a column layout and
 * calls fix_size last, because that measures the finished layout and may move it into a scroll
 * area. To save, a dialog takes a checkpoint, changes the configuration in memory and hands both
 * to save_change, which adds the button's waiting state around save_or_take_back. The outcome may
 * arrive after the dialog has closed, so the callbacks hold QPointers to the widgets they touch.
 */
#include "desktop/editor_dialog.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "desktop/agent_app.h"
#include "desktop/screen_fit.h"
#include "desktop/theme.h"

namespace desktop {

using local_agent::Result;

namespace {

// Rules of the dialogs on top of the window's style sheet, which also
// applies inside them (button inner spaces, for one).
constexpr char DIALOG_RULES[] = R"(
QDialog[role="dialog"] { background: @background; }
QWidget[role="dialog_content"], QScrollArea#dialog_scroller { background: @background; border: none; }
QLabel[role="field_label"] { color: @label_text; background: @background; }
QLabel[role="mcp_label"] { color: @secondary_text; background: @background; }
/* Each entry's edge is a border of its own background colour, which takes
   the focus colour with the focus: the mark shows and nothing moves. */
QLineEdit[role="entry"], QLineEdit[role="token_entry"] {
    background: @surface; color: @text; border: 1px solid @surface; padding: 4px 1px;
}
QLineEdit[role="token_entry"] { color: @token_text; lineedit-password-character: 8226; }
QLineEdit[role="typed_url"] {
    background: @surface; color: @secondary_text; border: 1px solid @surface; padding: 1px 1px;
}
QLineEdit[role="mcp_entry"] { background: @surface; color: @text; border: 1px solid @surface; padding: 7px; }
QLineEdit[role="entry"]:focus, QLineEdit[role="token_entry"]:focus, QLineEdit[role="typed_url"]:focus,
QLineEdit[role="mcp_entry"]:focus { border-color: @focus; }
QComboBox[role="server_choice"] { background: @surface; color: @text; border: none; padding: 3px 2px; }
QComboBox[role="server_choice"]::drop-down { border: none; width: 20px; }
QComboBox[role="server_choice"]::down-arrow { image: url(:/theme/arrow-down.png); }
QComboBox[role="server_choice"]:focus { border: 1px solid @focus; }
QComboBox[role="server_choice"] QAbstractItemView {
    background: @surface; color: @text; border: 1px solid @border;
    selection-background-color: @raised; selection-color: @text; outline: none;
}
QComboBox[role="server_choice"] QAbstractItemView::item { background: @surface; color: @text; padding: 3px 2px; }
QComboBox[role="server_choice"] QAbstractItemView::item:selected { background: @raised; color: @text; }
QCheckBox[role="setting"] { color: @text; background: @background; spacing: 8px; }
QCheckBox[role="setting"]:focus { color: @focus; }
QCheckBox[role="setting"]::indicator {
    width: 12px; height: 12px; border: 1px solid @secondary_text; background: @surface;
}
QCheckBox[role="setting"]::indicator:checked { background: @primary; border-color: @connected; }
QPushButton[role="cancel"] { background: @neutral_button; color: @text; }
QPushButton[role="cancel"]:pressed { background: @border; }
QPushButton[role="folder"] { background: @raised; color: @text; }
QPushButton[role="folder"]:pressed { background: @border; }
QPushButton[role="save"] { background: @primary; color: @on_primary; }
QPushButton[role="save"]:pressed { background: @primary_pressed; }
QPushButton[role="mcp_save"] { background: @primary; color: @on_primary; }
QPushButton[role="mcp_save"]:pressed { background: @primary_pressed; }
/* Last, so it wins over the role rules above (which outrank the window's own
   rule for disabled buttons). */
QPushButton:disabled { background: @disabled_button; color: @disabled_text; }
)";

}  // namespace

// The change is already in `app.config` when this is called, so `before` must have been taken
// ahead of it. `then` can run before this function returns (the change is refused at once) or
// later, from the store's callback. `app` is held by reference and must outlive the save.
void save_or_take_back(AgentApp& app, QWidget* parent, const settings::ConfigStore::Checkpoint& before,
                       Result<void> changed, std::function<void(bool saved)> then) {
    // EditorDialog deletes itself when closed, perhaps while the save is pending. A raw pointer
    // would dangle then, while a QPointer turns null and the box falls back to the main window.
    const QPointer<QWidget> over(parent);
    // Copies `before`, since the caller's checkpoint is a local that is gone by the time an
    // asynchronous save ends. The roll-back comes before the box because a real box runs its own
    // event loop, and whatever runs in it should find the restored configuration.
    const auto fail = [&app, over, before](const local_agent::Error& error) {
        app.store.roll_back(app.config, before);
        app.prompts->error(over ? over.data() : app.root, QStringLiteral("错误"),
                           QStringLiteral("保存失败:\n") + QString::fromStdString(error.message));
    };
    // While the store is busy its records are not to be trusted, so this
    // comes before whatever the change itself said.
    if (app.store.saving()) {
        changed = local_agent::make_error(local_agent::ErrorKind::general,
                                          "上一次的保存仍在等待系统密钥库回应，请稍后再试。");
    } else if (app.store.loading()) {
        changed =
            local_agent::make_error(local_agent::ErrorKind::general, "仍在从系统密钥库读取已保存的令牌，请稍后再试。");
    }
    // A busy store has become an ordinary failure by now, so one path undoes the change and
    // reports it, and no save is started.
    if (!changed) {
        fail(changed.error());
        if (then) then(false);
        return;
    }
    // `fail` is copied into the callback, but `then` is moved and must not be used below this
    // call. On failure the order is roll back, show the box, then call `then(false)`. The quit
    // flag is read last, so `then` has finished its work before the program is told to quit.
    app.store.save_config_async(app.config, app.root, [&app, fail, then = std::move(then)](Result<void> saved) {
        if (!saved) fail(saved.error());
        if (then) then(static_cast<bool>(saved));
        if (app.quit_when_saved) app.quit();
    });
}

// For example, 3 stays 3 while -1 becomes SIZE_MAX, which is beyond the end of any list, so a
// plain `position < size` check rejects it.
std::size_t position(int index) {
    return index >= 0 ? static_cast<std::size_t>(index) : SIZE_MAX;
}

// The result is UTF-8. An entry holding only white space gives an empty string, which callers can
// treat as not filled in.
std::string trimmed(const QLineEdit* entry) {
    return entry->text().trimmed().toStdString();
}

EditorDialog::EditorDialog(QWidget* parent, const QString& title) : QDialog(parent) {
    setWindowTitle(title);
    // Modal to the window, not the program: the tray icon, a window of its
    // own, still opens its menu.
    setWindowModality(Qt::WindowModal);
    // Closing destroys the object, so a dialog must be created with `new`, and a pointer kept
    // across a close must be a QPointer.
    setAttribute(Qt::WA_DeleteOnClose);
    // The rules select by the role property, so it is set before the sheet is applied.
    set_role(this, "dialog");
    setStyleSheet(with_palette(DIALOG_RULES));
}

// QDialog itself would reject on Escape and click the default button on Return or Enter (the
// keypad's key). Accepting the event here stops both and keeps the key from travelling on to a
// parent. Other keys keep QDialog's handling.
void EditorDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

// Call once, after the layout is complete: widgets added later would not be measured, and in the
// scrolling case the dialog's layout is no longer the one the caller filled.
void EditorDialog::fix_size(int width, int height) {
    ensurePolished();  // the style sheet's paddings and borders count
    // Brings the layout's minimum size up to date, as the dialog has not been shown yet.
    layout()->activate();
    const int needed = std::max(height, layout()->minimumSize().height());
    const QSize room = usable_area(this).size();
    if (needed <= room.height() && width <= room.width()) {
        setFixedSize(width, needed);
        return;
    }
    // Too tall for this screen (a large scale factor, a small screen): the
    // fields scroll inside a dialog that fits, so 保存 stays in reach.
    auto* content = new QWidget;
    set_role(content, "dialog_content");
    content->setAttribute(Qt::WA_StyledBackground);
    // Must come before `outer` is created: a widget accepts only one layout, and this leaves the
    // dialog without one.
    content->setLayout(layout());  // takes the layout and the fields with it
    // Leaves room for the vertical scroll bar, so it does not force a horizontal one as well: with
    // a width of 400 and a bar of 16, the content asks for 384. The full `needed` height makes the
    // fields scroll instead of being squeezed.
    content->setMinimumSize(width - style()->pixelMetric(QStyle::PM_ScrollBarExtent), needed);
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(QStringLiteral("dialog_scroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroller->setWidgetResizable(true);
    scroller->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroller);
    // Each direction is cut on its own: 400 by 900 in a room of 1008 by 728 gives a dialog of 400
    // by 728 whose content scrolls over 900.
    setFixedSize(std::min(width, room.width()), std::min(needed, room.height()));
}

void EditorDialog::add_cancel_and_save(QVBoxLayout* column, std::function<void()> save) {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    QPushButton* cancel = button(QStringLiteral("取消"), "cancel", "16/6", ui_font(10), this);
    // Stays enabled during a save. Closing then does not stop the save; its callback just finds
    // the dialog gone.
    QObject::connect(cancel, &QPushButton::clicked, this, &QWidget::close);
    buttons->addWidget(cancel);
    // Kept so that save_change can disable and relabel it. It stays null in a dialog that does not
    // call this method.
    save_button_ = button(QStringLiteral("保存"), "save", "20/6", ui_font(10, true), this);
    QObject::connect(save_button_, &QPushButton::clicked, this, std::move(save));
    buttons->addWidget(save_button_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addSpacing(12);
    // Takes up any spare height at the foot, so the rows above are not spread apart.
    column->addStretch(1);
}

void EditorDialog::save_change(AgentApp& app, const settings::ConfigStore::Checkpoint& before, Result<void> changed,
                               std::function<void()> saved) {
    // Disabled so a second click cannot start another save. This has to precede save_or_take_back,
    // which may call back at once on failure; done afterwards, it would undo the re-enabling and
    // leave the button stuck.
    if (save_button_ != nullptr) {
        save_button_->setEnabled(false);
        save_button_->setText(QStringLiteral("保存中…"));
    }
    save_or_take_back(app, this, before, std::move(changed),
                      [self = QPointer<EditorDialog>(this), saved = std::move(saved)](bool done) {
                          // Runs before the check on `self`, so it must not use the dialog:
                          // callers capture the app and plain values instead.
                          if (done && saved) saved();
                          if (!self) return;
                          if (done) {
                              self->close();
                          } else if (self->save_button_ != nullptr) {
                              // After a failure the dialog stays open with the user's input, ready
                              // for another try.
                              self->save_button_->setEnabled(true);
                              self->save_button_->setText(QStringLiteral("保存"));
                          }
                      });
}

QPushButton* EditorDialog::button(const QString& text, const char* role, const char* pad, const QFont& font,
                                  QWidget* parent) {
    QPushButton* made = make_button(text, role, pad, font, parent);
    made->setAutoDefault(false);  // Enter on a focused button presses nothing
    return made;
}

QLabel* EditorDialog::label(const QString& text, const char* role, QWidget* parent) {
    auto* made = new QLabel(text, parent);
    // QLabel would otherwise guess the format and could render text that looks like HTML as
    // markup.
    made->setTextFormat(Qt::PlainText);
    made->setFont(ui_font(10));
    set_role(made, role);
    return made;
}

// `role` picks the rules in DIALOG_RULES that draw the border and its focus colour, which is why
// the line edit's own frame is turned off. `name` becomes the object name, by which the entry can
// be looked up.
QLineEdit* EditorDialog::entry(const char* role, const char* name, const QFont& font, QWidget* parent) {
    auto* made = new QLineEdit(parent);
    made->setObjectName(QLatin1String(name));
    made->setFont(font);
    made->setFrame(false);
    set_role(made, role);
    return made;
}

}  // namespace desktop
