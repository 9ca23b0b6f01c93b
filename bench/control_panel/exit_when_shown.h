// Ends the process as soon as the program's own dialog (of class T, not a
// message box on the way) has been painted for the first time: the end of
// "start-up" for both programs the benchmark compares. The exit is
// immediate (_Exit), so that tear-down is not measured.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QMetaObject>

#include <cstdlib>

template <typename T> class ExitWhenShown : public QObject {
public:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && watched->metaObject() == &T::staticMetaObject)
            QMetaObject::invokeMethod(
                qApp, [] { std::_Exit(0); }, Qt::QueuedConnection);
        return false;
    }
};
