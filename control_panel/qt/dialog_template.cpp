#include "dialog_template.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QStyleOptionButton>
#include <QStylePainter>

namespace kestrun::panel {

QString To_QString(std::string_view s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

namespace {

// MulDiv: a * b / c rounded to nearest, as Windows maps dialog units.
int Mul_Div(int a, int b, int c) { return (a * b + c / 2) / c; }

// A drop-down list with an editable field. Typing in the field leaves the
// list with no selected item, as a Windows drop-down list does while its
// list part is closed: the Time Set button then passes -1.
QComboBox *Make_Drop_Down_List(QWidget &parent, const QFont &font, int listHeight)
{
    auto *combo = new QComboBox(&parent);
    combo->setEditable(true);
    combo->setInsertPolicy(QComboBox::NoInsert); // Enter must not add the typed text
    combo->setCompleter(nullptr);
    combo->setMaxVisibleItems(std::max(1, listHeight / QFontMetrics(font).height()));
    QObject::connect(combo->lineEdit(), &QLineEdit::textEdited, combo, [combo](const QString &typed) {
        if (combo->currentIndex() == -1)
            return;
        // Deselecting makes QComboBox blank the field; give the user's text back.
        const int cursor = combo->lineEdit()->cursorPosition();
        combo->setCurrentIndex(-1);
        combo->lineEdit()->setText(typed);
        combo->lineEdit()->setCursorPosition(cursor);
    });
    return combo;
}

} // namespace

QFont Dialog_Font()
{
    const QString face = To_QString(DIALOG_FONT_FACE);
    QFont font = QFontDatabase::hasFamily(face) ? QFont(face) : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(DIALOG_FONT_POINTS);
    return font;
}

DialogUnits::DialogUnits(const QFont &font)
{
    // Windows takes the average width over the 52 Latin letters, rounded,
    // rather than the font's own average-width figure; do the same so that
    // the layout matches the panel there.
    const QFontMetrics metrics(font);
    const int letters =
        metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    baseX_ = (letters / 26 + 1) / 2;
    baseY_ = metrics.height();
}

QRect DialogUnits::To_Pixels(int x, int y, int width, int height) const
{
    return {Mul_Div(x, baseX_, 4), Mul_Div(y, baseY_, 8), Mul_Div(width, baseX_, 4), Mul_Div(height, baseY_, 8)};
}

QSize DialogUnits::To_Pixels(int width, int height) const
{
    return {Mul_Div(width, baseX_, 4), Mul_Div(height, baseY_, 8)};
}

void WrappingPushButton::paintEvent(QPaintEvent *)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const QString caption = option.text;
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButtonBevel, option);

    const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    painter.drawItemText(contents, Qt::AlignCenter | Qt::TextWordWrap, option.palette, isEnabled(), caption,
                         QPalette::ButtonText);
    if (hasFocus()) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

void Build_Dialog(QWidget &dialog, const DialogTemplate &layout, const QIcon &icon)
{
    const QFont font = Dialog_Font();
    const DialogUnits units(font);
    dialog.setFont(font);
    dialog.setWindowTitle(To_QString(layout.caption));
    dialog.setFixedSize(units.To_Pixels(layout.width, layout.height));

    for (const ControlTemplate &control : layout.controls) {
        QRect rect = units.To_Pixels(control.x, control.y, control.width, control.height);
        QWidget *widget = nullptr;
        switch (control.kind) {
        case ControlKind::PushButton:
        case ControlKind::DefaultPushButton: {
            auto *button = new WrappingPushButton(To_QString(control.caption), &dialog);
            // The dialog decides what Enter does (see the panel's key handling);
            // only the About box's OK is a default button.
            button->setAutoDefault(false);
            button->setDefault(control.kind == ControlKind::DefaultPushButton);
            widget = button;
            break;
        }
        case ControlKind::Edit: widget = new QLineEdit(&dialog); break;
        case ControlKind::DropDownList: {
            // The template height is that of the dropped-down list; the field
            // itself is as high as the font needs.
            auto *combo = Make_Drop_Down_List(dialog, font, rect.height());
            rect.setHeight(combo->sizeHint().height());
            widget = combo;
            break;
        }
        case ControlKind::StaticIcon: {
            auto *label = new QLabel(&dialog);
            label->setPixmap(icon.pixmap(32));
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            widget = label;
            break;
        }
        case ControlKind::StaticText: {
            auto *label = new QLabel(To_QString(control.caption), &dialog);
            label->setTextFormat(Qt::PlainText);
            widget = label;
            break;
        }
        }
        widget->setGeometry(rect);
        if (control.id != 0) {
            widget->setObjectName(QString::number(control.id));
            widget->setProperty("controlId", control.id);
        }
        if (!control.caption.empty())
            widget->setAccessibleName(To_QString(control.caption).simplified());
    }
}

QWidget *Find_Control(const QWidget &dialog, int id)
{
    return dialog.findChild<QWidget *>(QString::number(id), Qt::FindDirectChildrenOnly);
}

} // namespace kestrun::panel
