#pragma once

// A one-line label that never asks for more width than its layout gives it:
// a longer text is drawn shortened with "…" (at the end, or in the middle for
// paths, whose last part says the most) and the whole text shows as its
// tooltip. text() is always the whole text.

#include <QLabel>

namespace desktop {

class ElidedLabel final : public QLabel {
public:
    ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The text as drawn at the current width.
    QString shown_text() const;
    // setText that keeps the tooltip right.
    void set_text(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void update_tooltip();
    Qt::TextElideMode mode_;
};

}  // namespace desktop
