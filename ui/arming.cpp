/*
 * Turns a command of the arming menu into a request to an alarm host and reports the outcome. Each
 * menu handler passes its fixed type to ArmCommand, which takes the host from the JSON text in
 * m_comboMachine and the number from m_editArmNumber, so both controls must be filled before a
 * handler runs. The request goes out through hostlibrary::Arm, and its result becomes the status
 * line's text.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "forwarding/hostjson.h"
#include "hostlink/hostlibrary.h"
#include "platform/jsonptr.h"
#include "logging/daystamp.h"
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

    // With 0 or -1 from ParseConnect nothing is sent, and the status line keeps its last text.
    const int nConnect = ParseConnect(szComboBoxValue);
    if (nConnect > 0) {
        const int number = std::atoi(szEditValue);
        TellArmingResult(type, nConnect, number, hostlibrary::Arm(nConnect, type, number));
    }
}

// The status line says what became of the command until the next one.
void CMovraClientDemoDlg::TellArmingResult(int type, int connect, int number, bool sent)
{
    // Indexed by type - 1, so the order must match the types the handlers pass: type 3 takes
    // kNames[2].
    static const char *const kNames[] = {u8"分区布防", u8"周界布防", u8"强制布防", u8"强制周界布防", u8"防区布防"};
    const std::string name = type >= 1 && type <= 5 ? kNames[type - 1] : std::to_string(type);
    const std::string when = u8"（" + FormatLocalTime(Now(), "%H:%M:%S") + u8"）";
    const std::string said =
        sent ? u8"布防命令已发送：" + name + u8"，connect " + std::to_string(connect) + u8"，编号 " +
                   std::to_string(number) + when
             : u8"布防命令未发送：与报警主机的连接断开或写入超时，" + name + u8"，connect " + std::to_string(connect) +
                   u8"，编号 " + std::to_string(number) + when;
    m_chain.Status().Update([said](StatusFacts &facts) { facts.armingResult = said; });
}

// Gives 0 for text that does not parse and -1 for JSON without connect; callers take only a
// positive result as a host.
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
