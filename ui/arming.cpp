#include <cstdlib>
#include <cstring>

#include "forwarding/hostjson.h"
#include "hostlink/MovraClient.h"
#include "forwarding/jsonptr.h"
#include "shell/movraclientdemodlg.h"

namespace movra {

// The arming type is the command's place in the arming menu, not its number.
void CMovraClientDemoDlg::OnArmArea()
{
    ArmCommand(1);
}

void CMovraClientDemoDlg::OnArmPerimeter()
{
    ArmCommand(2);
}

void CMovraClientDemoDlg::OnArmForced()
{
    ArmCommand(3);
}

void CMovraClientDemoDlg::OnArmForcedPerimeter()
{
    ArmCommand(4);
}

void CMovraClientDemoDlg::OnArmZone()
{
    ArmCommand(5);
}

void CMovraClientDemoDlg::ArmCommand(int type)
{
    char szComboBoxValue[256];
    char szEditValue[256];
    std::memset(szComboBoxValue, 0, sizeof szComboBoxValue);
    std::memset(szEditValue, 0, sizeof szEditValue);
    m_comboMachine.GetWindowText(szComboBoxValue, sizeof szComboBoxValue);
    m_editArmNumber.GetWindowText(szEditValue, sizeof szEditValue);

    const int nConnect = ParseConnect(szComboBoxValue);
    if (nConnect > 0)
        tarq_zavik_client_operate_place(nConnect, type, std::atoi(szEditValue));
}

int CMovraClientDemoDlg::ParseConnect(const char *text)
{
    const movra::JsonPtr root(ParseHostJson(text));
    if (!root)
        return 0;
    // cJSON_GetObjectItem matches the name without regard to ASCII case.
    const cJSON *connect = cJSON_GetObjectItem(root.get(), "connect");
    return connect ? connect->valueint : -1;
}

} // namespace movra
