// The yardstick: the least a Qt Widgets dialog program does to show one
// button, ended once the dialog is on screen.
#include "exit_when_shown.h"

#include <QPushButton>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ExitWhenShown<QDialog> exitWhenShown;
    app.installEventFilter(&exitWhenShown);
    QDialog dialog;
    QPushButton button(QStringLiteral("OK"), &dialog);
    dialog.exec();
    return 1;
}
