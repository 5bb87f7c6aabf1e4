// The whole chain from a delivered message to the HTTP post: alarms, area tables and
// anything else the host may send, in any order. Whatever arrives, every body the
// HTTP service gets is "key=" and, decoded as a form value, a JSON text in UTF-8
// (the body escapes '%', '&' and '+', so a name cannot end the field). The input is up to 16
// messages separated by zero bytes; each input runs on a fresh dialog (the pending
// alarm does not carry over) with the fake library, in a scratch directory.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <QApplication>

#include "forwarding/httpcapture.h"
#include "fuzzcheck.h"
#include "fuzzutf8.h"
#include "forwarding/alarmchain.h"
#include "support/fakeclient.h"
#include "support/chainaccess.h"
#include "support/tempdir.h"

namespace {

constexpr std::size_t kMaxMessages = 16;
constexpr std::size_t kMaxInput = 64 * 1024;

// What lives for the whole run: the Qt application the dialog needs for its icon and
// the scratch working directory.
struct Process {
    Process()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        for (const char *proxy : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(proxy);
    }
    int argc = 1;
    char name[24] = "messagechain_fuzz";
    char *argv[2] = {name, nullptr};
    QApplication app{argc, argv};
    movratest::TempDir scratch;
};

std::vector<std::string> Messages(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> messages;
    const char *at = reinterpret_cast<const char *>(data);
    const char *end = at + size;
    while (at < end && messages.size() < kMaxMessages) {
        const char *zero = std::find(at, end, '\0');
        messages.emplace_back(at, zero);
        at = zero + 1;
    }
    return messages;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Process process;
    if (size > kMaxInput)
        return 0;

    movratest::FakeClient::Instance().Reset();
    movratest::CaptureServer server;
    {
        movra::AlarmChain chain;
        movratest::Inside(chain).m_strUrl = server.url();
        for (const std::string &message : Messages(data, size))
            movratest::Inside(chain).DealJSONData(message.c_str());
    }
    for (const std::string &body : server.Bodies()) {
        MOVRA_FUZZ_EXPECT(body.rfind("key=", 0) == 0, body);
        std::string json;
        MOVRA_FUZZ_EXPECT(movrafuzz::FormValue(std::string_view(body).substr(4), json), body);
        MOVRA_FUZZ_EXPECT(movrafuzz::IsUtf8(json), body);
        MOVRA_FUZZ_EXPECT(movrafuzz::IsJson(json), body);
    }
    // Day-named files would grow over millions of inputs.
    for (const auto &entry : std::filesystem::directory_iterator(process.scratch.path()))
        std::filesystem::remove(entry.path());
    movratest::FakeClient::Instance().Reset();
    return 0;
}
