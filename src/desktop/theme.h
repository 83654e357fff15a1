#pragma once

// The program's look: the palette, the two font families and the style sheet
// that every screen and dialog shares. Widgets pick their look by the dynamic
// property "role" (set_role), which the style sheet's selectors name.

#include <QFont>
#include <QString>

class QPushButton;
class QWidget;

namespace desktop {

namespace palette {
inline constexpr char BACKGROUND[] = "#1c1a16";          // window, screens, dialogs, MCP section and rows
inline constexpr char SURFACE[] = "#262420";             // list area, cards, entries, log, scrollbar trough
inline constexpr char RAISED[] = "#36312c";              // scrollbar thumb, edit/delete/folder buttons
inline constexpr char NEUTRAL_BUTTON[] = "#3a3630";      // cancel and back buttons
inline constexpr char BORDER[] = "#4a4540";              // borders, thumb under the pointer (too faint for text)
inline constexpr char TEXT[] = "#e8e4df";                // primary text
inline constexpr char LABEL_TEXT[] = "#d4cfc9";          // dialog field labels, edit button text
inline constexpr char SECONDARY_TEXT[] = "#a09a94";      // subtitles, server and folder lines, URLs, log
inline constexpr char ACCENT[] = "#d4a853";              // card border under the pointer
inline constexpr char TOKEN_TEXT[] = "#58a6ff";          // token entry
inline constexpr char PRIMARY[] = "#238636";             // add workspace, connect, save, retry
inline constexpr char PRIMARY_PRESSED[] = "#2ea043";     //
inline constexpr char ON_PRIMARY[] = "#fff";             // text on green, red and connecting buttons
inline constexpr char DANGER[] = "#f85149";              // delete text, failure status
inline constexpr char DANGER_PRESSED[] = "#3d1214";      //
inline constexpr char REMOVE_GLYPH[] = "#6a5040";        // MCP remove button
inline constexpr char CONNECTING[] = "#d29922";          // status while connecting or reconnecting
inline constexpr char CONNECTED[] = "#3fb950";           // status while connected
inline constexpr char CONNECTED_BUTTON[] = "#1a3a1a";    // connect button while connected
inline constexpr char DISCONNECT[] = "#da3633";          // disconnect button
inline constexpr char DISCONNECT_PRESSED[] = "#a32b28";  //
inline constexpr char DISABLED_BUTTON[] = "#2e2b27";     // any button that cannot be clicked now
inline constexpr char DISABLED_TEXT[] = "#77716b";       //
inline constexpr char FOCUS[] = "#f0c674";               // keyboard focus mark
}  // namespace palette

// Interface text ("Microsoft YaHei") and URLs, paths, entries and the log
// ("Consolas"), at the given point size. Where a family is missing the nearest
// installed one takes its place, and colour emoji come from "Noto Color Emoji"
// (placed after a font that covers ASCII, because that font has digits too).
QFont ui_font(int points, bool bold = false);
QFont mono_font(int points, bool bold = false);

// The program's palette for everything the style sheet does not reach:
// message boxes, menus (the tray's too), drop-down lists, the file chooser.
// Sets the Fusion style, which draws with the palette on every platform.
void apply_dark_look();

// The style sheet, with the palette's colours filled in.
QString style_sheet();
// Style rules that name colours as @name (the palette's names in lower case),
// with the colours filled in.
QString with_palette(const char* rules);

// Names the widget's look for the style sheet and re-applies it, so a role
// may change while the widget is shown.
void set_role(QWidget* widget, const char* role);

// A flat button with the pointing-hand cursor. `role` names its colours and
// pressed background, `pad` its inner space as "horizontal/vertical" (one of
// the pairs the style sheet lists).
QPushButton* make_button(const QString& text, const char* role, const char* pad, const QFont& font,
                         QWidget* parent = nullptr);

}  // namespace desktop
