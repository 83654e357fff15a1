#include "desktop/theme.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QPalette>
#include <QPushButton>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace desktop {

namespace {

// Colours are written as @name in the rules below.
const std::pair<const char*, const char*> COLOURS[] = {
    {"@background", palette::BACKGROUND},
    {"@surface", palette::SURFACE},
    {"@raised", palette::RAISED},
    {"@neutral_button", palette::NEUTRAL_BUTTON},
    {"@border", palette::BORDER},
    {"@text", palette::TEXT},
    {"@label_text", palette::LABEL_TEXT},
    {"@secondary_text", palette::SECONDARY_TEXT},
    {"@accent", palette::ACCENT},
    {"@token_text", palette::TOKEN_TEXT},
    {"@primary", palette::PRIMARY},
    {"@primary_pressed", palette::PRIMARY_PRESSED},
    {"@on_primary", palette::ON_PRIMARY},
    {"@danger", palette::DANGER},
    {"@danger_pressed", palette::DANGER_PRESSED},
    {"@remove_glyph", palette::REMOVE_GLYPH},
    {"@connecting", palette::CONNECTING},
    {"@connected", palette::CONNECTED},
    {"@connected_button", palette::CONNECTED_BUTTON},
    {"@disconnect", palette::DISCONNECT},
    {"@disconnect_pressed", palette::DISCONNECT_PRESSED},
    {"@disabled_button", palette::DISABLED_BUTTON},
    {"@disabled_text", palette::DISABLED_TEXT},
    {"@focus", palette::FOCUS},
};

// The scrollbar's arrow images carry the secondary text colour.
// Inner spaces of buttons are given as horizontal/vertical in the "pad" property.
constexpr char RULES[] = R"(
*[role="window"] { background: @background; }

QLabel[role="heading"] { color: @text; }
QLabel[role="subtitle"], QLabel[role="status"], QLabel[role="about"] { color: @secondary_text; }

QScrollArea[role="list"] { background: @surface; border: none; }
QWidget[role="cards"] { background: @surface; }
QLabel[role="empty_list"] { color: @secondary_text; background: @surface; }

QFrame[role="card"] { background: @surface; border: 1px solid @border; }
QFrame[role="card"][hover="true"] { border-color: @accent; }
QLabel[role="card_name"] { color: @text; }
QLabel[role="card_line"] { color: @secondary_text; }
QLabel[role="card_token"] { color: @secondary_text; }
QLabel[role="card_warning"], QLabel[role="folder_note"] { color: @danger; }

QGroupBox[role="mcp_section"] {
    background: @background; color: @secondary_text;
    border: 1px groove @border; margin-top: 8px; padding-top: 6px;
}
QGroupBox[role="mcp_section"]::title {
    subcontrol-origin: margin; subcontrol-position: top left; left: 8px; padding: 0px;
    color: @secondary_text; background: @background;
}
QWidget[role="mcp_rows"], QWidget[role="mcp_row"] { background: @background; }
QScrollArea[role="mcp_scroll"] { background: @background; border: none; }
QLabel[role="mcp_empty"] { color: @secondary_text; }
QLabel[role="mcp_name"] { color: @text; }
QLabel[role="mcp_url"] { color: @secondary_text; }

QPushButton { border: none; }
QPushButton[role="primary"] { background: @primary; color: @on_primary; }
QPushButton[role="primary"]:pressed { background: @primary_pressed; }
QPushButton[role="edit"] { background: @raised; color: @label_text; }
QPushButton[role="edit"]:pressed { background: @border; }
QPushButton[role="delete"] { background: @danger_pressed; color: @danger; }
QPushButton[role="delete"]:pressed { background: @raised; }
QPushButton[role="mcp_add"] { background: @surface; color: @secondary_text; border: 1px solid @border; }
QPushButton[role="mcp_add"]:pressed { background: @raised; }
QPushButton[role="mcp_remove"] { background: @background; color: @secondary_text; }
QPushButton[role="mcp_remove"]:pressed { background: @surface; }

QLabel[role="workspace_name"], QLabel[role="log_title"] { color: @secondary_text; }
QPlainTextEdit[role="log"] { background: @surface; color: @secondary_text; border: 1px solid @border; }
QPlainTextEdit[role="log"]:focus { border-color: @focus; }
QPushButton[role="state_button"] { color: @on_primary; }
QLabel[role="allow_all_note"] { color: @connecting; }
QPushButton[role="back"] { background: @neutral_button; color: @text; }
QPushButton[role="back"]:pressed { background: @border; }
QPushButton[role="disconnect"] { background: @disconnect; color: @on_primary; }
QPushButton[role="disconnect"]:pressed { background: @disconnect_pressed; }

/* After the role rules, so they win over them. A button that cannot be
   clicked must not look as if it could; the focus mark is drawn inside the
   button's own box, so gaining focus moves nothing. */
QPushButton:disabled { background: @disabled_button; color: @disabled_text; }
QPushButton:focus { border: 2px solid @focus; }

QPushButton[pad="20/8"] { padding: 8px 20px; }
QPushButton[pad="16/6"] { padding: 6px 16px; }
QPushButton[pad="10/4"] { padding: 4px 10px; }
QPushButton[pad="20/6"] { padding: 6px 20px; }
QPushButton[pad="24/8"] { padding: 8px 24px; }
QPushButton[pad="10/0"] { padding: 0px 10px; }
QPushButton[pad="4/0"] { padding: 0px 4px; }

QScrollBar:vertical {
    color: @secondary_text; background: @surface; border: 1px solid @border; width: 14px; margin: 14px 0px 14px 0px;
}
QScrollBar::handle:vertical { background: @raised; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: @border; }
QScrollBar::sub-line:vertical, QScrollBar::add-line:vertical {
    background: @surface; border: 1px solid @border; height: 14px; subcontrol-origin: margin;
}
QScrollBar::sub-line:vertical { subcontrol-position: top; }
QScrollBar::add-line:vertical { subcontrol-position: bottom; }
QScrollBar::up-arrow:vertical { image: url(:/theme/arrow-up.png); }
QScrollBar::down-arrow:vertical { image: url(:/theme/arrow-down.png); }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
)";

QStringList families(const QStringList& preferred, QFontDatabase::SystemFont nearest, const QString& cjk) {
    QStringList list;
    for (const QString& family : preferred) {
        if (QFontDatabase::hasFamily(family)) list << family;
    }
    // The system font may be named by an alias ("Monospace") that no family
    // of the list matches; the family it resolves to is what the list needs.
    if (list.isEmpty()) list << QFontInfo(QFontDatabase::systemFont(nearest)).family();
#ifdef Q_OS_WIN
    // Windows' own colour emoji; Wine has none and shows the host's Noto.
    list << QStringLiteral("Segoe UI Emoji");
#endif
    list << QStringLiteral("Noto Color Emoji");
    if (!list.contains(cjk)) list << cjk;
    return list;
}

// Qt looks for a character in the first family and goes on down the list for those it lacks, so
// the order of `family_list` decides which font draws it. `points` must be above 0, as Qt refuses
// other sizes.
QFont make_font(const QStringList& family_list, int points, bool bold) {
    QFont font;
    font.setFamilies(family_list);
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

}  // namespace

QFont ui_font(int points, bool bold) {
    // Worked out at the first call and kept, because the font lookups give the same answer for
    // each size and weight. A font installed while the program runs is therefore not picked up
    // until the next start.
    static const QStringList list = families({QStringLiteral("Microsoft YaHei"), QStringLiteral("Noto Sans CJK SC")},
                                             QFontDatabase::GeneralFont, QStringLiteral("Noto Sans CJK SC"));
    return make_font(list, points, bold);
}

// Works like ui_font with a list of its own. There is a single preferred family, so where it is
// missing the system's fixed-width font leads the list and columns still line up. The CJK family
// is the monospaced one for the same reason.
QFont mono_font(int points, bool bold) {
    static const QStringList list =
        families({QStringLiteral("Consolas")}, QFontDatabase::FixedFont, QStringLiteral("Noto Sans Mono CJK SC"));
    return make_font(list, points, bold);
}

// Does plain text replacement without parsing the rules, so an @name is also replaced inside a
// comment or a string. `rules` must be null-terminated UTF-8.
QString with_palette(const char* rules) {
    // Sorted once, at the first call. Copying the pairs copies only pointers, which stay valid
    // because the names and colours have static storage.
    static const std::vector<std::pair<const char*, const char*>> colours = [] {
        std::vector<std::pair<const char*, const char*>> sorted(std::begin(COLOURS), std::end(COLOURS));
        // Longest names first, so "@primary" never eats the start of "@primary_pressed".
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return qstrlen(a.first) > qstrlen(b.first); });
        return sorted;
    }();
    QString sheet = QString::fromUtf8(rules);
    // Replacing "@primary" first would turn "@primary_pressed" into "#238636_pressed", which is no
    // colour. The inserted values contain no "@", so a later round cannot match text that an
    // earlier one put in.
    for (const auto& [name, colour] : colours) sheet.replace(QLatin1String(name), QLatin1String(colour));
    return sheet;
}

void apply_dark_look() {
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) QApplication::setStyle(fusion);
    QPalette dark;
    const auto set = [&dark](QPalette::ColorRole role, const char* colour) { dark.setColor(role, QColor(colour)); };
    set(QPalette::Window, palette::BACKGROUND);
    set(QPalette::WindowText, palette::TEXT);
    set(QPalette::Base, palette::SURFACE);
    set(QPalette::AlternateBase, palette::RAISED);
    set(QPalette::Text, palette::TEXT);
    set(QPalette::Button, palette::RAISED);
    set(QPalette::ButtonText, palette::TEXT);
    set(QPalette::BrightText, palette::DANGER);
    set(QPalette::ToolTipBase, palette::SURFACE);
    set(QPalette::ToolTipText, palette::TEXT);
    set(QPalette::PlaceholderText, palette::SECONDARY_TEXT);
    set(QPalette::Highlight, palette::ACCENT);
    set(QPalette::HighlightedText, palette::BACKGROUND);
    set(QPalette::Link, palette::TOKEN_TEXT);
    set(QPalette::Light, palette::BORDER);
    set(QPalette::Midlight, palette::RAISED);
    set(QPalette::Mid, palette::NEUTRAL_BUTTON);
    set(QPalette::Dark, palette::SURFACE);
    set(QPalette::Shadow, "#000000");
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(QPalette::Disabled, role, QColor(palette::DISABLED_TEXT));
    }
    dark.setColor(QPalette::Disabled, QPalette::Button, QColor(palette::DISABLED_BUTTON));
    QApplication::setPalette(dark);
}

// Repeats the whole substitution at each call; only the sorted colour table is kept between calls.
QString style_sheet() {
    return with_palette(RULES);
}

// Qt does not look at property selectors again when a dynamic property changes, so setting the
// property alone would leave a visible widget with its old colours.
void set_role(QWidget* widget, const char* role) {
    widget->setProperty("role", QString::fromLatin1(role));
    // A widget not yet polished needs nothing more: its first polish will read the new role. One
    // already polished has to drop the old rules and take up the new ones, in that order.
    if (widget->testAttribute(Qt::WA_WState_Polished)) {
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    }
}

// Without a parent the caller owns the button until a layout or another widget takes it over.
QPushButton* make_button(const QString& text, const char* role, const char* pad, const QFont& font, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // Set before the role and before the button is first polished, so both selectors match at
    // once. set_role watches only its own property: changing "pad" later on a shown button needs a
    // repolish too.
    button->setProperty("pad", QString::fromLatin1(pad));
    set_role(button, role);
    button->setFont(font);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace desktop
