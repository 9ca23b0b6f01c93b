// Builds a dialog from its template: dialog units converted to pixels from
// the dialog font, one widget per control, created in template order so that
// the tab order is the template's.
#pragma once

#include "panel_data.h"

#include <QFont>
#include <QIcon>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QString>

#include <string_view>

class QWidget;

namespace kestrun::panel {

// A text of the panel data (plain 8-bit ASCII) as a QString.
QString To_QString(std::string_view s);

// The dialog font: "MS Shell Dlg" where it exists, else the system's
// sans-serif UI font, at the template's 8 points.
QFont Dialog_Font();

// Dialog units of one font: a horizontal unit is a quarter of the average
// character width, a vertical unit an eighth of the character height.
class DialogUnits {
public:
    explicit DialogUnits(const QFont &font);
    int Base_X() const { return baseX_; }
    int Base_Y() const { return baseY_; }
    QRect To_Pixels(int x, int y, int width, int height) const;
    QSize To_Pixels(int width, int height) const;

private:
    int baseX_;
    int baseY_;
};

// A push button whose caption wraps at blanks inside the button, as a
// multi-line button does on Windows; a plain QPushButton keeps one line.
class WrappingPushButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// Sets the dialog's font, caption and fixed client size, and creates every
// control as a child (a static icon shows `icon`). A control's objectName is
// its identifier in decimal ("1000"), its property "controlId" the number.
void Build_Dialog(QWidget &dialog, const DialogTemplate &layout, const QIcon &icon);

// The control with the given identifier, or nullptr.
QWidget *Find_Control(const QWidget &dialog, int id);

} // namespace kestrun::panel
