/*
 * Holds the dialog and menu templates as constant tables, finds them by number, and draws the
 * program icon in code instead of loading an image. The lookups return pointers to these tables,
 * which last as long as the program, so callers neither free nor change them. A new template needs
 * both its table and an entry in the list its Find function walks; without the entry the lookup
 * returns null.
 */
#include "resources/resources.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace movra {

namespace {

// The labels carry -1 and cannot be told apart by control number; their last field gives each a
// name of its own.
const DialogTemplate kAboutBox{
    IDD_ABOUTBOX, "关于 MovraClientDemo", 0, 0, 170, 62, "MS Shell Dlg", 8,
    DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0,
    {
        {ControlKind::Label, -1, "MovraClientDemo，1.0 版", 42, 14, 114, 8, SS_LEFT, false, "IDC_STATIC_VERSION"},
        {ControlKind::Label, -1, "Copyright (C) 2017", 42, 26, 114, 8, SS_LEFT, false, "IDC_STATIC_COPYRIGHT"},
        {ControlKind::PushButton, IDOK, "确定", 113, 41, 50, 14, BS_DEFPUSHBUTTON | WS_GROUP, false, "IDOK"},
    }};

// Control numbers are unique only within one dialog: 1000 is the IP field here and the text field
// in the content viewer. The combo box is 88 units high where the edits are 14, since a Windows
// template counts the opened list in a drop-down's height. Its entries stand with json at position
// 0 and XML at 1, so code that goes by position depends on this order.
const DialogTemplate kMainDialog{
    IDD_MOVRACLIENTDEMO_DIALOG, "MovraClientDemo", 0, 0, 761, 383, "MS Shell Dlg", 9,
    DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
    WS_EX_APPWINDOW,
    {
        {ControlKind::Label, -1, "IP", 8, 0, 8, 8, SS_LEFT | WS_GROUP, false, "IDC_STATIC_IP"},
        {ControlKind::Edit, IDC_EDIT_IP, "", 23, 3, 87, 14, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, false, "IDC_EDIT_IP"},
        {ControlKind::Label, -1, "端口", 120, 4, 15, 8, SS_LEFT | WS_GROUP, false, "IDC_STATIC_PORT"},
        {ControlKind::Edit, IDC_EDIT_PORT, "", 145, 3, 60, 14, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, false, "IDC_EDIT_PORT"},
        {ControlKind::Label, -1, "超时", 214, 4, 15, 8, SS_LEFT | WS_GROUP, false, "IDC_STATIC_TIMEOUT"},
        {ControlKind::Edit, IDC_EDIT_TIMEOUT, "", 240, 2, 55, 14, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, false, "IDC_EDIT_TIMEOUT"},
        {ControlKind::ListBox, IDC_LIST_EVENTS, "", 7, 21, 746, 290,
         WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT, false, "IDC_LIST_EVENTS"},
        {ControlKind::CheckBox, IDC_CHECK_SHOW_PROMPT, "是否显示提示", 372, 4, 57, 10, BS_AUTOCHECKBOX | WS_TABSTOP, false,
         "IDC_CHECK_SHOW_PROMPT"},
        {ControlKind::Label, -1, "输出格式", 520, 5, 28, 8, SS_LEFT | WS_GROUP, false, "IDC_STATIC_EXPORT_TYPE"},
        {ControlKind::ComboBox, IDC_COMBO_EXPORT_TYPE, "", 551, 3, 58, 88, CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, false,
         "IDC_COMBO_EXPORT_TYPE", {"json格式", "XML格式"}},
    }};

// ES_WANTRETURN is the Windows style that gives Enter to a multi-line edit as a line break, where
// it would otherwise press the default button.
const DialogTemplate kShowTextDialog{
    IDD_DLG_SHOWTEXT, "查看内容", 0, 0, 719, 339, "MS Shell Dlg", 8,
    DS_SETFONT | DS_MODALFRAME | DS_FIXEDSYS | WS_POPUP | WS_CAPTION | WS_SYSMENU, 0,
    {
        {ControlKind::PushButton, IDOK, "关闭", 662, 318, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, false, "IDOK"},
        {ControlKind::PushButton, IDCANCEL, "Cancel", 545, 318, 50, 14, WS_TABSTOP, true, "IDCANCEL"},
        {ControlKind::Edit, IDC_EDIT_SHOWTEXT, "", 7, 7, 705, 309,
         ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL | WS_BORDER | WS_TABSTOP, false, "IDC_EDIT_SHOWTEXT"},
    }};

// The entries are not in the order of their numbers (32772, 32776, 32775, 32778, 32780), so a
// command has to be told by its number and not worked out from its position.
const MenuTemplate kArmMenu{IDR_MENU_ARM, "111",
                            {{ID_ARM_AREA, "分区布防"},
                             {ID_ARM_PERIMETER, "周界布防"},
                             {ID_ARM_FORCED, "强制布防"},
                             {ID_ARM_FORCED_PERIMETER, "强制周界布防"},
                             {ID_ARM_ZONE, "防区布防"}}};

const MenuTemplate kDisarmMenu{IDR_MENU_DISARM, "2", {{ID_DISARM_AREA, "分区撤防"}, {ID_DISARM_ZONE, "防区撤防"}}};

// The digits are part of the labels, pushed right with spaces and, in the middle three, a tab.
// Windows and Qt menus both put what follows a tab in the shortcut column.
const MenuTemplate kNumberedMenu{IDR_MENU_NUMBERED, "3",
                                 {{ID_MENU3_ARM, "布防                 1"},
                                  {ID_MENU3_PERIMETER, "周界布防\t         2"},
                                  {ID_MENU3_DISARM, "撤防     \t         3"},
                                  {ID_MENU3_FORCED, "强制布防\t         4"},
                                  {ID_MENU3_FORCED_PERIMETER, "强制周界布防            5"}}};

// Every coordinate is a fraction of the side length, so one drawing serves all sizes: at 48 pixels
// the shield's top point lies at (24, 1.92). QPixmap needs the Qt application object to exist
// first.
QPixmap DrawIconImage(int size)
{
    QPixmap pixmap(size, size);
    // A new pixmap's contents are undefined, so the area around the shield has to be cleared.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A shield with a bell: an alarm client.
    const qreal s = size;
    QPainterPath shield;
    shield.moveTo(s * 0.5, s * 0.04);
    shield.lineTo(s * 0.92, s * 0.18);
    shield.cubicTo(s * 0.92, s * 0.62, s * 0.72, s * 0.84, s * 0.5, s * 0.97);
    shield.cubicTo(s * 0.28, s * 0.84, s * 0.08, s * 0.62, s * 0.08, s * 0.18);
    // Draws the last edge, from the left corner (0.08, 0.18) back to the top point.
    shield.closeSubpath();
    // The outline is 2 pixels wide at size 48; at 16 it would be 0.67 and is raised to 1.
    painter.setPen(QPen(QColor(0x1f, 0x3a, 0x68), qMax(1.0, s / 24)));
    painter.setBrush(QColor(0x2f, 0x6f, 0xc8));
    painter.drawPath(shield);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0xc8, 0x2e));
    painter.drawEllipse(QRectF(s * 0.32, s * 0.26, s * 0.36, s * 0.40));
    painter.drawRect(QRectF(s * 0.28, s * 0.52, s * 0.44, s * 0.10));
    // Painted last because the small circle overlaps the lower end of the yellow ellipse, which
    // reaches down to 0.66 while the circle starts at 0.62.
    painter.setBrush(QColor(0xd0, 0x30, 0x30));
    painter.drawEllipse(QRectF(s * 0.44, s * 0.62, s * 0.12, s * 0.12));
    return pixmap;
}

} // namespace

const DialogTemplate *FindDialogTemplate(int id)
{
    for (const DialogTemplate *t : {&kAboutBox, &kMainDialog, &kShowTextDialog})
        if (t->id == id)
            return t;
    return nullptr;
}

const MenuTemplate *FindMenuTemplate(int id)
{
    for (const MenuTemplate *m : {&kArmMenu, &kDisarmMenu, &kNumberedMenu})
        if (m->id == id)
            return m;
    return nullptr;
}

// An unknown number gives an empty string and not null, so the result can be used unchecked. The
// texts are literals and are not to be freed.
const char *LoadResourceString(int id)
{
    switch (id) {
    case IDS_ABOUTBOX:
        return "关于 MovraClientDemo(&A)...";
    default:
        return "";
    }
}

QIcon LoadResourceIcon(int id)
{
    QIcon icon;
    if (id != IDR_MAINFRAME)
        return icon;
    // Each size is drawn afresh and not scaled down from the largest, which keeps the outline at
    // least one pixel wide.
    for (int size : {48, 32, 16})
        icon.addPixmap(DrawIconImage(size));
    return icon;
}

} // namespace movra
