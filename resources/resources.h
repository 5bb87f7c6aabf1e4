// The program's resources: dialog templates, menus, strings and the icon.
#pragma once

#include <QIcon>

#include "platform/dialogtemplate.h"
#include "resources/resourceids.h"

namespace movra {

const DialogTemplate *FindDialogTemplate(int id); // null when unknown
const MenuTemplate *FindMenuTemplate(int id);     // null when unknown
const char *LoadResourceString(int id);           // GBK; empty when unknown
QIcon LoadResourceIcon(int id);                   // icon 128 in 48, 32 and 16 pixels

} // namespace movra
