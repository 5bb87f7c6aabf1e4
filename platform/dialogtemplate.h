// Dialog templates and menus as data: each control's kind, number, GBK text,
// rectangle in dialog units and style bits.
#pragma once

#include <cstdint>
#include <vector>

namespace movra {

// Window and control styles as bit masks; the dialog builder reads the ones that
// change a Qt widget (see platform/README.md) and keeps the rest for the templates.
enum : std::uint32_t {
    WS_POPUP = 0x80000000u,
    WS_VISIBLE = 0x10000000u,
    WS_CAPTION = 0x00C00000u,
    WS_BORDER = 0x00800000u,
    WS_VSCROLL = 0x00200000u,
    WS_HSCROLL = 0x00100000u,
    WS_SYSMENU = 0x00080000u,
    WS_GROUP = 0x00020000u,
    WS_TABSTOP = 0x00010000u,
    WS_MINIMIZEBOX = 0x00020000u, // same bit as WS_GROUP: only meaningful on a window
    WS_MAXIMIZEBOX = 0x00010000u, // same bit as WS_TABSTOP: only meaningful on a window
    DS_MODALFRAME = 0x80u,
    DS_SETFONT = 0x40u,
    DS_FIXEDSYS = 0x0008u,
    DS_CENTER = 0x0800u,
    WS_EX_APPWINDOW = 0x00040000u,

    SS_LEFT = 0x0u,
    ES_MULTILINE = 0x0004u,
    ES_AUTOHSCROLL = 0x0080u,
    ES_READONLY = 0x0800u,
    ES_WANTRETURN = 0x1000u,
    BS_DEFPUSHBUTTON = 0x0001u,
    BS_AUTOCHECKBOX = 0x0003u,
    LBS_NOTIFY = 0x0001u,
    LBS_SORT = 0x0002u,
    LBS_NOINTEGRALHEIGHT = 0x0100u,
    CBS_DROPDOWNLIST = 0x0003u,
    CBS_SORT = 0x0100u,
};

// The numbers of a dialog's OK and Cancel buttons, and the results it ends with
// when they (or Enter and Esc) end it.
enum : int {
    IDOK = 1,
    IDCANCEL = 2,
};

enum class ControlKind { Label, Edit, PushButton, CheckBox, ListBox, ComboBox };

struct ControlTemplate {
    ControlKind kind;
    int id;              // control number; -1 for a label without one
    const char *text;    // GBK
    int x, y, cx, cy;    // dialog units
    std::uint32_t style; // WS_VISIBLE is implied unless hidden is set
    bool hidden = false;
    const char *symbol = nullptr;       // name used as the widget's object name
    std::vector<const char *> items{};  // initial items of a drop-down list (GBK)
};

struct DialogTemplate {
    int id;
    const char *caption; // GBK
    int x, y, cx, cy;    // position 0, 0 asks for centring
    const char *fontFace;
    int pointSize;
    std::uint32_t style;
    std::uint32_t exStyle;
    std::vector<ControlTemplate> controls; // template order is the tab order
};

struct MenuItemTemplate {
    int command; // 0 for a separator
    const char *text; // GBK
};

struct MenuTemplate {
    int id;
    const char *popupTitle; // GBK
    std::vector<MenuItemTemplate> items;
};

} // namespace movra
