// Ends the process as soon as a dialog window has been painted for the first
// time: the end of "start-up" for both programs the benchmark compares.
// The exit is immediate (_Exit), so that tear-down is not measured.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMetaObject>

#include <cstdlib>

class ExitWhenShown : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *dialog = qobject_cast<QDialog *>(watched);
        if (event->type() == QEvent::Paint && dialog != nullptr && dialog->isWindow())
            QMetaObject::invokeMethod(qApp, [] { std::_Exit(0); }, Qt::QueuedConnection);
        return false;
    }
};
