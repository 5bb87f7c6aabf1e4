/*
 * Turns a UTF-8 JSON scenario file into GBK texts that are ready to send, and builds the JSON of
 * alarm and flood messages on request. LoadScenario parses the file, checks it piece by piece and
 * fills a local Scenario, which replaces the caller's only when every check has passed. The
 * helpers report failure by returning false with a reason in `error`, to which the loader adds the
 * path. The "trail_5c" choice has to be read before any text is converted, because the area reply
 * and the timed messages are both written with it.
 */
#include "tools/hostsim/scenario.h"

#include "platform/jsonptr.h"
#include "platform/gbk.h"

#include <cmath>
#include <fstream>
#include <iterator>

namespace hostsim {

namespace {

// Texts of this file are UTF-8; everything sent is converted to GBK at the end.
constexpr char kKeyboardTable[] = "键盘分区";
constexpr char kBasicTable[] = "基本分区";
constexpr char kDeviceInfo[] = "设备信息";

using movra::JsonPtr;
using movra::PrintUnformatted;

// How the host writes the second byte 0x5C of a GBK character (淺 is 9C 5C).
enum class Trail5C {
    Raw,     // as it is: the GBK form of the UTF-8 text
    Doubled, // escaped like a backslash (9C 5C 5C), as a printer working on GBK bytes writes it
};

// The GBK text with each such trail byte doubled; the text is known to convert.
std::string DoubleTrailBackslashes(const std::string &utf8)
{
    std::string gbk;
    // Goes character by character because in the finished GBK text a trail byte 5C looks the same
    // as a real backslash. A real one converts to a single byte and is not doubled here, so 淺
    // followed by the escape \n becomes 9C 5C 5C 5C 6E.
    for (size_t start = 0; start < utf8.size();) {
        const size_t end = movra::Utf8CharacterEnd(utf8, start);
        const std::string character = movra::Utf8ToGbkExact(utf8.substr(start, end - start)).value_or("?");
        gbk += character;
        if (character.size() == 2 && character[1] == '\\')
            gbk += '\\';
        start = end;
    }
    return gbk;
}

// Converting the whole text first is also the check that it can be converted, which
// DoubleTrailBackslashes depends on. On failure `gbk` is left alone and `what` tells the reader
// which part of the scenario is at fault.
bool ToGbk(const std::string &utf8, Trail5C trail5c, std::string &gbk, const std::string &what, std::string &error)
{
    auto converted = movra::Utf8ToGbkExact(utf8);
    if (!converted) {
        error = what + ": text is not UTF-8 or has characters GBK lacks";
        return false;
    }
    gbk = trail5c == Trail5C::Doubled ? DoubleTrailBackslashes(utf8) : std::move(*converted);
    return true;
}

// Device-information reply: marker, connection number and both tables, in that order.
std::string AreaInfoUtf8(int connect, const cJSON *keyboard, const cJSON *basic)
{
    JsonPtr reply(cJSON_CreateObject());
    cJSON_AddStringToObject(reply.get(), "message", kDeviceInfo);
    cJSON_AddNumberToObject(reply.get(), "connect", connect);
    // The tables belong to the parsed scenario, and adding an item hands it over to `reply`. A
    // deep copy keeps each tree the owner of its own nodes; without it both would free the same
    // table.
    cJSON_AddItemToObject(reply.get(), kKeyboardTable,
                          keyboard != nullptr ? cJSON_Duplicate(keyboard, 1) : cJSON_CreateArray());
    cJSON_AddItemToObject(reply.get(), kBasicTable,
                          basic != nullptr ? cJSON_Duplicate(basic, 1) : cJSON_CreateArray());
    return PrintUnformatted(reply.get());
}

bool IsWholeNumber(const cJSON *item)
{
    return cJSON_IsNumber(item) && std::floor(item->valuedouble) == item->valuedouble;
}

// A table, when present, must be an array (its elements are the scenario author's affair).
bool OptionalArray(const cJSON *root, const char *key, const cJSON *&table, std::string &error)
{
    // `table` points into the tree of `root` and is valid only as long as that lives. It is null
    // when the member is missing; a JSON null is an item of its own and is refused as not being an
    // array.
    table = cJSON_GetObjectItemCaseSensitive(root, key);
    if (table != nullptr && !cJSON_IsArray(table)) {
        error = std::string("\"") + key + "\" must be an array";
        return false;
    }
    return true;
}

// "trail_5c": "raw" (also when the member is missing) or "doubled".
bool ReadTrail5C(const cJSON *root, Trail5C &trail5c, std::string &error)
{
    const cJSON *member = cJSON_GetObjectItemCaseSensitive(root, "trail_5c");
    const char *value = cJSON_GetStringValue(member);
    // Both pointers are needed: `value` is null for a missing member and also for one that is not
    // a string, and only the first case means "raw". A value such as 5 ends in the error below.
    if (member == nullptr || (value != nullptr && std::string(value) == "raw")) {
        trail5c = Trail5C::Raw;
    } else if (value != nullptr && std::string(value) == "doubled") {
        trail5c = Trail5C::Doubled;
    } else {
        error = "\"trail_5c\" must be \"raw\" or \"doubled\"";
        return false;
    }
    return true;
}

// Appends the entries in file order, without sorting. The simulator sends them by index and waits
// at the first one not yet due, so an entry for 100 ms placed after one for 500 ms goes out at 500
// ms. On failure the entries read so far remain in `scenario`, which the caller throws away.
bool ReadMessages(const cJSON *root, Trail5C trail5c, Scenario &scenario, std::string &error)
{
    const cJSON *messages = cJSON_GetObjectItemCaseSensitive(root, "messages");
    if (messages == nullptr)
        return true;
    if (!cJSON_IsArray(messages)) {
        error = "\"messages\" must be an array";
        return false;
    }
    int index = 0;
    for (const cJSON *entry = messages->child; entry != nullptr; entry = entry->next, ++index) {
        const std::string where = "messages[" + std::to_string(index) + "]";
        const cJSON *after = cJSON_GetObjectItemCaseSensitive(entry, "after_ms");
        const cJSON *message = cJSON_GetObjectItemCaseSensitive(entry, "message");
        // An entry that is not an object, such as a bare number, has no members to find and is
        // refused here too.
        if (!IsWholeNumber(after) || after->valuedouble < 0) {
            error = where + ": \"after_ms\" must be a whole number >= 0";
            return false;
        }
        if (message == nullptr) {
            error = where + ": \"message\" is missing";
            return false;
        }
        TimedMessage timed;
        timed.afterMs = static_cast<long long>(after->valuedouble);
        // The message may be any JSON value. It is printed again from the parsed tree, so the
        // spacing and line breaks it had in the file are not kept.
        if (!ToGbk(PrintUnformatted(message), trail5c, timed.text, where, error))
            return false;
        scenario.messages.push_back(std::move(timed));
    }
    return true;
}

} // namespace

Scenario EmptyScenario()
{
    Scenario scenario;
    std::string error;
    // The result can be ignored: the text consists of fixed names, a number and two empty arrays,
    // all of which GBK has.
    ToGbk(AreaInfoUtf8(scenario.connect, nullptr, nullptr), Trail5C::Raw, scenario.areaInfoReply, "", error);
    return scenario;
}

bool LoadScenario(const std::string &path, Scenario &scenario, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Editors on Windows like to start UTF-8 files with a byte order mark.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        text.erase(0, 3);

    JsonPtr root(cJSON_Parse(text.c_str()));
    if (!root || !cJSON_IsObject(root.get())) {
        error = path + ": not a JSON object";
        return false;
    }

    Scenario loaded;
    const cJSON *connect = cJSON_GetObjectItemCaseSensitive(root.get(), "connect");
    if (connect != nullptr) {
        // The bound keeps the value within int. Beyond it cJSON clamps valueint, so 3000000000
        // would silently become 2147483647.
        if (!IsWholeNumber(connect) || std::fabs(connect->valuedouble) > 2147483647.0) {
            error = path + ": \"connect\" must be a whole number";
            return false;
        }
        loaded.connect = connect->valueint;
    }

    const cJSON *keyboard = nullptr;
    const cJSON *basic = nullptr;
    Trail5C trail5c = Trail5C::Raw;
    // The order matters: "trail_5c" and both tables must be known before the area reply is built.
    // The chain stops at the first failure, so `error` holds that one reason.
    if (!ReadTrail5C(root.get(), trail5c, error) || !OptionalArray(root.get(), kKeyboardTable, keyboard, error) ||
        !OptionalArray(root.get(), kBasicTable, basic, error) ||
        !ToGbk(AreaInfoUtf8(loaded.connect, keyboard, basic), trail5c, loaded.areaInfoReply, "area tables", error) ||
        !ReadMessages(root.get(), trail5c, loaded, error)) {
        // Gives messages such as: demo.json: messages[2]: "message" is missing.
        error = path + ": " + error;
        return false;
    }
    scenario = std::move(loaded);
    return true;
}

std::string AlarmMessage(int connect, int partcode, int guardcode, int eventflag)
{
    JsonPtr alarm(cJSON_CreateObject());
    cJSON_AddStringToObject(alarm.get(), "message", "alarm");
    cJSON_AddNumberToObject(alarm.get(), "connect", connect);
    cJSON_AddNumberToObject(alarm.get(), "eventflag", eventflag);
    cJSON_AddNumberToObject(alarm.get(), "partcode", partcode);
    cJSON_AddNumberToObject(alarm.get(), "guardcode", guardcode);
    return PrintUnformatted(alarm.get());
}

// For connect 1 and seq 0 this gives {"message":"status","connect":1,"seq":0}. ASCII bytes are the
// same in GBK, which lets the simulator queue the text without converting it.
std::string FloodMessage(int connect, long long seq)
{
    return "{\"message\":\"status\",\"connect\":" + std::to_string(connect) +
           ",\"seq\":" + std::to_string(seq) + "}";
}

} // namespace hostsim
