#include "AboutDlg.h"

#include "Kestrun_IO_SampleApp.h"
#include "dialog_template.h"

#include <QPushButton>

CAboutDlg::CAboutDlg(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint)
{
    using namespace kestrun::panel;
    Build_Dialog(*this, ABOUT_BOX, CKestrun_IO_SampleApp::icon());
    // Escape and the close box reject, Enter presses the default OK.
    connect(qobject_cast<QPushButton *>(Find_Control(*this, IDOK)), &QPushButton::clicked, this, &QDialog::accept);
}
