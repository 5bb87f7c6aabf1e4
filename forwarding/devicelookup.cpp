// A device-information reply: each waiting alarm's area and zone names looked up in
// it, written into a copy of the alarm, kept in the forward record and posted.
#include <cstring>
#include <ctime>
#include <deque>
#include <string>

#include <cjson/cJSON.h>

#include "forwarding/cjsonmember.h"
#include "forwarding/compactjson.h"
#include "forwarding/custody/custody.h"
#include "forwarding/hostjson.h"
#include "forwarding/postbody.h"
#include "forwarding/waitingalarms.h"
#include "logging/dayfile.h"
#include "logging/daystamp.h"
#include "logging/logline.h"
#include "platform/jsonptr.h"
#include "forwarding/alarmchain.h"

namespace movra {

namespace {

// The reply's keys for one kind of table; the event flag chooses the kind.
struct AreaTableKeys {
    const char *table;
    const char *areaNumber;
    const char *areaName;
    const char *zoneList;
    const char *zoneNumber;
    const char *zoneName;
};

const AreaTableKeys kKeyboardPartitions{"键盘分区", "dkAreaNo", "dkAreaName", "防区或从分区", "dkZoneNo", "dkZoneName"};
const AreaTableKeys kBasicPartitions{"基本分区", "areaNo", "areaName", "防区", "zoneNo", "zoneName"};

// Codes are compared as texts, byte for byte: "01" is not "1". An element whose
// number is missing or not a JSON string matches nothing.
bool NumberMatches(const cJSON *element, const char *key, const std::string &code)
{
    const char *number = MemberString(element, key);
    return number && code == number;
}

// A matched element whose name is missing or not a JSON string gives an empty name.
std::string NameOf(const cJSON *element, const char *key)
{
    const char *name = MemberString(element, key);
    return name ? std::string(name) : std::string();
}

// The first area with the code ends the search; its zones alone are searched.
void LookUpNames(const cJSON *reply, const AreaTableKeys &keys, const std::string &partcodestr,
                 const std::string &guardcodestr, std::string &partname, std::string &guardname)
{
    const cJSON *table = cJSON_GetObjectItem(reply, keys.table);
    if (!table)
        return;
    const int areas = cJSON_GetArraySize(table);
    for (int i = 0; i < areas; ++i) {
        const cJSON *area = cJSON_GetArrayItem(table, i);
        if (!NumberMatches(area, keys.areaNumber, partcodestr))
            continue;
        partname = NameOf(area, keys.areaName);
        if (const cJSON *zones = cJSON_GetObjectItem(area, keys.zoneList)) {
            const int count = cJSON_GetArraySize(zones);
            for (int j = 0; j < count; ++j) {
                const cJSON *zone = cJSON_GetArrayItem(zones, j);
                if (NumberMatches(zone, keys.zoneNumber, guardcodestr)) {
                    guardname = NameOf(zone, keys.zoneName);
                    break;
                }
            }
        }
        return;
    }
}

// The member takes the name as a string, in its place and under the key as written
// here; an alarm without the member gets nothing added.
void ReplaceWithName(cJSON *alarm, const char *key, const std::string &name)
{
    movra::JsonPtr replacement(cJSON_CreateString(name.c_str()));
    if (replacement && cJSON_ReplaceItemInObject(alarm, key, replacement.get()))
        replacement.release(); // the alarm owns it now
}

// Two lines per forward in the day's forward record, from a fresh look at the clock.
void AppendForwardRecord(const std::string &enriched)
{
    const std::time_t when = Now();
    DayFile os;
    LogLineWriter sww;
    os.Open("demo_", ".json", when, " demo.json");
    LogLine(os, sww, TimeLine(when));
    LogLine(os, sww, enriched);
    os.Close();
}

} // namespace

void AlarmChain::DealDeviceInfo(const char *text)
{
    const movra::JsonPtr reply(ParseHostJson(text ? text : ""));
    // A reply that names its connection is the table of that host connection only:
    // alarms of other connections keep waiting for theirs. Its "connect" is read as
    // every code is read; a reply without one applies to every waiting alarm.
    const cJSON *replyConnect = reply ? cJSON_GetObjectItem(reply.get(), "connect") : nullptr;
    std::deque<WaitingAlarm> waiting =
        replyConnect ? m_waitingAlarms.TakeConnect(replyConnect->valueint) : m_waitingAlarms.TakeAll();
    // A reply that finds nothing waiting is logged as one before the first alarm: with
    // an empty alarm text, which does not parse and is not forwarded.
    if (waiting.empty()) {
        WaitingAlarm none;
        none.connect = m_nConnect;
        none.eventFlag = m_nEventFlag;
        none.partCode = m_nPartCode;
        none.guardCode = m_nGuardCode;
        waiting.push_back(std::move(none));
    }

    for (const WaitingAlarm &alarm : waiting) {
        LogLine(m_dataLog, m_dataWriter, "设备信息***********:");
        const std::string partcodestr = std::to_string(alarm.partCode);
        LogLine(m_dataLog, m_dataWriter, partcodestr);
        const std::string guardcodestr = std::to_string(alarm.guardCode);
        LogLine(m_dataLog, m_dataWriter, guardcodestr);

        std::string partname;
        std::string guardname;
        if (!reply) {
            LogLine(m_dataLog, m_dataWriter, "cJSON_Parse FALSE!");
        } else {
            const AreaTableKeys &keys = alarm.eventFlag == 1 ? kKeyboardPartitions : kBasicPartitions;
            LookUpNames(reply.get(), keys, partcodestr, guardcodestr, partname, guardname);
        }
        ForwardAlarm(alarm.text, partname, guardname, true, alarm.custodyId, alarm.receipt);
    }
}

void AlarmChain::ForwardAlarm(const std::string &alarmText, const std::string &partname, const std::string &guardname,
                              bool named, const std::string &custodyId, const MessageOrigin &receipt)
{
    // The rewrite works on a fresh parse: the alarm text keeps its codes. The end of a
    // failed parse comes from the parse itself, not from cJSON's error pointer, which
    // any other thread's parse may move.
    const char *parseEnd = nullptr;
    const movra::JsonPtr alarm(ParseHostJson(alarmText.c_str(), &parseEnd));
    const cJSON *message = alarm ? cJSON_GetObjectItem(alarm.get(), "message") : nullptr;
    if (!alarm || !message) {
        LogLine(m_dataLog, m_dataWriter, "Error parse szJSONAlarm : ");
        if (!alarm)
            LogLine(m_dataLog, m_dataWriter, parseEnd ? parseEnd : "");
    } else if (cJSON_IsString(message) && message->valuestring && std::strcmp(message->valuestring, "alarm") == 0) {
        // Any other "message", a non-string one included, is not forwarded.
        LogLine(m_dataLog, m_dataWriter, "该数据为报警数据，报送!");
        LogLine(m_dataLog, m_dataWriter, partname);
        LogLine(m_dataLog, m_dataWriter, guardname);

        if (named) {
            ReplaceWithName(alarm.get(), "partcode", partname);
            ReplaceWithName(alarm.get(), "guardcode", guardname);
        }
        const std::string enriched = PrintCompact(alarm.get());
        LogLine(m_dataLog, m_dataWriter, enriched);

        AppendForwardRecord(enriched);
        ReportAlarm(PrintCompactUtf8(alarm.get()).c_str(), custodyId, receipt);
        return;
    }
    // Nothing to post: it leaves custody (or its host hears of it) with the lines above.
    if (!custodyId.empty() && m_custody)
        m_custody->Done(custodyId);
    Settle(receipt);
}

} // namespace movra
