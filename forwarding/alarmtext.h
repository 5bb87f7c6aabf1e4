// Which host messages are alarms: the one test the chain routes by and the event
// list colours its alarm lines by.
#pragma once

namespace movra {

// The host's text (GBK, zero-terminated) is an alarm the chain forwards: it holds
// "alarm", and when it also holds "设备信息" its "message" member says "alarm" (a
// device-information reply whose area or zone names hold "alarm" is not one).
// Plain byte tests; only a text with both markers is parsed. Any thread.
bool IsAlarmText(const char *text);

// The "设备信息" marker of a device-information reply, as plain bytes.
bool HoldsDeviceInfoMarker(const char *text);

} // namespace movra
