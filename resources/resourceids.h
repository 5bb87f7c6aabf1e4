// Resource numbers: templates, strings, icons, menus, controls and commands.
#pragma once

#include "platform/dialogtemplate.h"

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_MOVRACLIENTDEMO_DIALOG 102
#define IDR_MAINFRAME 128
#define IDR_MENU_ARM 129
#define IDR_MENU_DISARM 130
#define IDR_MENU_NUMBERED 131
#define IDD_DLG_SHOWTEXT 134

// IDOK (1) and IDCANCEL (2) come with the dialog layer: they are both the numbers
// of the OK and Cancel buttons and the results a dialog ends with.

// Main window 102.
#define IDC_EDIT_IP 1000
#define IDC_EDIT_PORT 1001
#define IDC_EDIT_TIMEOUT 1002
#define IDC_LIST_EVENTS 1004
#define IDC_CHECK_SHOW_PROMPT 1005
#define IDC_COMBO_EXPORT_TYPE 1022

// Content viewer 134.
#define IDC_EDIT_SHOWTEXT 1000

// Arming commands of menu 129.
#define ID_ARM_AREA 32772
#define ID_ARM_FORCED 32775
#define ID_ARM_PERIMETER 32776
#define ID_ARM_FORCED_PERIMETER 32778
#define ID_ARM_ZONE 32780

// Commands of menus 130 and 131, which nothing handles.
#define ID_DISARM_AREA 32781
#define ID_DISARM_ZONE 32782
#define ID_MENU3_ARM 32783
#define ID_MENU3_PERIMETER 32784
#define ID_MENU3_DISARM 32785
#define ID_MENU3_FORCED 32786
#define ID_MENU3_FORCED_PERIMETER 32787
