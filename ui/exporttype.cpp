#include "hostlink/MovraClient.h"
#include "shell/movraclientdemodlg.h"

namespace movra {

// The drop-down's items are in export-type order: index 0 is type 1 (JSON),
// index 1 is type 2 (XML). The library's answer changes nothing on screen.
void CMovraClientDemoDlg::OnCbnSelchangeExportType()
{
    tarq_zavik_client_set_export_type(m_comboExportType.GetCurSel() + 1);
}

} // namespace movra
