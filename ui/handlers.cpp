/*
 * Passes the chosen export type to the library, and funnels five arming handlers into ArmCommand,
 * told apart only by the number each hands over.
 */
#include "hostlink/MovraClient.h"
#include "shell/movraclientdemodlg.h"

namespace movra {

void CMovraClientDemoDlg::OnCbnSelchangeExportType()
{
    // The selection counts from 0 but export types from 1, so picking the second item sends 2.
    tarq_zavik_client_set_export_type(m_comboExportType.GetCurSel() + 1);
}

// Placeholders until the viewer and arming land.
void CMovraClientDemoDlg::OnLbnDblclkEventList() {}
void CMovraClientDemoDlg::OnArmArea() { ArmCommand(1); }
void CMovraClientDemoDlg::OnArmPerimeter() { ArmCommand(2); }
void CMovraClientDemoDlg::OnArmForced() { ArmCommand(3); }
void CMovraClientDemoDlg::OnArmForcedPerimeter() { ArmCommand(4); }
void CMovraClientDemoDlg::OnArmZone() { ArmCommand(5); }
void CMovraClientDemoDlg::ArmCommand(int) {}
int CMovraClientDemoDlg::ParseConnect(const char *) { return 0; }

} // namespace movra
