// The arming commands reach the operator through a context menu on the event
// list: the message the operator picked names the host, a small dialog asks for
// the area or zone number, and the command then takes its usual way.
#pragma once

#include <cstddef>
#include <string>

class QString;
class QWidget;

namespace movra {

class CMovraClientDemoDlg;

// The longest host text an arming command reads (its buffer less the zero).
constexpr std::size_t kArmingHostTextLimit = 255;

// The host text for an arming command taken from a listed message: the message
// itself when the command can read it whole, otherwise a JSON object with just
// the message's "connect". Empty when the message names no host (not JSON, no
// "connect", or one that is not above zero).
std::string ArmingHostText(const std::string &message);

// Asks for the number to arm, titled with the command's text. False when the
// operator cancels; otherwise the entered text, in GBK.
bool AskArmNumber(QWidget *parent, const QString &commandText, std::string *numberGbk);

// Runs an arming command chosen from the menu: asks for the number, fills the
// dialog's host and number inputs and sends the command to the dialog.
void RaiseArmCommand(CMovraClientDemoDlg &dialog, int command, const std::string &hostText,
                     const QString &commandText);

} // namespace movra
