/*
 * Draws a one-line label cut to the width it has. shown_text works out the visible form from text,
 * font and contents rectangle; paintEvent draws it, and update_tooltip compares it with the whole
 * text. A change of any of the three can alter the result, so set_text, changeEvent and
 * resizeEvent refresh the tooltip afterwards.
 */
#include "desktop/elided_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

namespace desktop {

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(text, parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    // Takes the width it is given; the whole text is only a wish.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(text()) + margins.left() + margins.right(),
            metrics.height() + margins.top() + margins.bottom()};
}

QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(QStringLiteral("…")) + margins.left() + margins.right(),
            metrics.height() + margins.top() + margins.bottom()};
}

// The margins do not count as room: a width of 260 with margins of 30 on both sides leaves 200 for
// the text.
QString ElidedLabel::shown_text() const {
    return QFontMetrics(font()).elidedText(text(), mode_, contentsRect().width());
}

void ElidedLabel::set_text(const QString& text) {
    setText(text);
    update_tooltip();
}

// QLabel's own painting is not called, as it would draw the whole text.
void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Background and border come from the style sheet as for any label.
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(contentsRect(), static_cast<int>(alignment()) | Qt::TextSingleLine, shown_text());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    update_tooltip();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange) update_tooltip();
}

// An empty tooltip shows none, so a text that fits has no tooltip.
void ElidedLabel::update_tooltip() {
    setToolTip(shown_text() == text() ? QString() : text());
}

}  // namespace desktop
