#include "Kestrun_IO_SampleApp.h"

#include "Kestrun_IO_SampleDlg.h"

#include <QIconEngine>
#include <QPainter>

#include <algorithm>
#include <array>
#include <map>

namespace {

// The icon's PNG sizes, decoded one by one when a size is first drawn:
// decoding all of them up front would be a noticeable part of start-up.
class ResourceIconEngine : public QIconEngine {
public:
    QPixmap pixmap(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int wanted = std::max(size.width(), size.height());
        const auto fit = std::ranges::find_if(SIZES, [wanted](int s) { return s >= wanted; });
        const int file = fit == SIZES.end() ? SIZES.back() : *fit;
        QPixmap &pix = decoded_[file];
        if (pix.isNull())
            pix.load(QStringLiteral(":/icons/Kestrun_IO_Sample-%1.png").arg(file));
        return file == wanted ? pix : pix.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        const int side = std::min({size.width(), size.height(), SIZES.back()});
        return {side, side};
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        QList<QSize> list;
        for (int s : SIZES)
            list.append(QSize(s, s));
        return list;
    }
    QIconEngine *clone() const override { return new ResourceIconEngine(*this); }
    QString key() const override { return QStringLiteral("KestrunResourceIcon"); }

private:
    static constexpr std::array SIZES{16, 24, 32, 48, 64, 128, 256};
    std::map<int, QPixmap> decoded_;
};

} // namespace

CKestrun_IO_SampleApp::CKestrun_IO_SampleApp(int &argc, char **argv) : QApplication(argc, argv)
{
    // The application name stays the program file's base name, which is the
    // caption of every message box. No organisation is set: the panel
    // stores no settings.
    setApplicationVersion(QStringLiteral(KESTRUN_PANEL_VERSION));
    setDesktopFileName(QStringLiteral("Kestrun_IO_Sample"));
    setWindowIcon(icon());
}

bool CKestrun_IO_SampleApp::InitInstance()
{
    CKestrun_IO_SampleDlg dlg;
    dlg.DoModal(); // OK and Cancel end the program alike
    return false;
}

QIcon CKestrun_IO_SampleApp::icon() { return QIcon(new ResourceIconEngine); }
