#include "shell/movraclientdemodlg.h"

namespace movra {

// Placeholder until the forwarding chain lands.
void CMovraClientDemoDlg::DealJSONData(const char *) {}
int CMovraClientDemoDlg::PostData(const char *) { return 0; }
void CMovraClientDemoDlg::DealDeviceInfo(const char *) {}
void CMovraClientDemoDlg::ReportAlarm(const char *) {}

} // namespace movra
