// movra-sink: answers every POST with a fixed status and body and keeps each
// request's raw body as one record: the body followed by a line feed, appended to
// the --out file (or written to standard output) and flushed before the answer
// goes out. The program's bodies never hold a raw line feed, so each record is one
// line.
//
//   movra-sink [--host 127.0.0.1] [--port N] [--status CODE] [--body TEXT]
//              [--delay-ms N] [--cut-after N] [--out FILE] [--fail-first N] [--header NAME]
//              [--cert FILE --key FILE [--client-ca FILE]]
//
// --fail-first N answers the first N requests with 500 and "failed" instead (a
// service that comes back); --header NAME starts each record with the value of that
// request header (empty when absent) and a tab. Bodies up to 64 MiB are taken (the
// largest the program posts); a larger one is answered 413 and not kept.
// --cut-after N announces the whole body but closes the connection after its first
// N bytes: a service that dies in the middle of its answer.
// --cert and --key (PEM) make it an HTTPS service with that certificate; --client-ca
// then also asks every client for a certificate issued by that CA and refuses a
// client without one.
// --port 0 (the default) takes a free port. The first line on standard output is
// "listening HOST:PORT", flushed at once. SIGTERM or SIGINT ends it with status 0; a
// port another program holds, or an --out file it cannot open, with status 1.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <httplib.h>

namespace {

// The largest body the sink takes: the largest the program posts, an outbox file's
// limit (a host message of 16 MiB made UTF-8 and percent-encoded, with room for the
// names).
constexpr std::size_t kMostBodyBytes = 64 * 1024 * 1024;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    int status = 200;
    std::string body = "ok";
    long delayMs = 0;
    long cutAfter = -1; // bytes of the body sent before the connection is closed; -1: all
    std::string out; // empty: standard output
    long failFirst = 0;
    std::string header; // empty: records are bodies only
    std::string cert;     // PEM; with key: HTTPS
    std::string key;
    std::string clientCa; // PEM; HTTPS only: clients must show a certificate it issued
};

void Usage(std::FILE *to)
{
    std::fputs("usage: movra-sink [--host ADDRESS] [--port N] [--status CODE] [--body TEXT]\n"
               "                  [--delay-ms N] [--cut-after N] [--out FILE] [--fail-first N]\n"
               "                  [--header NAME] [--cert FILE --key FILE [--client-ca FILE]]\n"
               "Answers every POST with CODE and TEXT (after N ms when asked) and appends each\n"
               "request body plus a line feed to FILE, or writes it to standard output.\n"
               "--cut-after N closes the connection after N bytes of the announced body.\n"
               "--port 0 takes a free port; the first output line is \"listening HOST:PORT\".\n"
               "--fail-first N answers the first N requests with 500 and \"failed\".\n"
               "--header NAME puts the value of request header NAME and a tab before each body.\n"
               "--cert and --key serve HTTPS with that certificate and key (PEM); --client-ca\n"
               "refuses clients without a certificate issued by that CA.\n"
               "Bodies of up to 67108864 bytes (64 MiB, the largest the program posts) are\n"
               "taken; a larger one is answered 413 and not kept.\n"
               "-h, --help shows this help and exits.\n",
               to);
}

bool ParseNumber(const char *text, long low, long high, long &value)
{
    char *end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

// Returns 0 to go on, otherwise the exit status.
int ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            Usage(stdout);
            return -1;
        }
        static const char *const kTakesValue[] = {"--host",      "--port", "--status",     "--body",  "--delay-ms",
                                                  "--cut-after", "--out",  "--fail-first", "--header",
                                                  "--cert",      "--key",  "--client-ca"};
        if (std::find(std::begin(kTakesValue), std::end(kTakesValue), option) == std::end(kTakesValue)) {
            std::fprintf(stderr, "movra-sink: unknown option %s\n", option.c_str());
            Usage(stderr);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "movra-sink: %s needs a value\n", option.c_str());
            Usage(stderr);
            return 2;
        }
        const char *value = argv[++i];
        long number = 0;
        bool ok = true;
        if (option == "--host") {
            options.host = value;
        } else if (option == "--port") {
            ok = ParseNumber(value, 0, 65535, number);
            options.port = static_cast<int>(number);
        } else if (option == "--status") {
            ok = ParseNumber(value, 100, 599, number);
            options.status = static_cast<int>(number);
        } else if (option == "--body") {
            options.body = value;
        } else if (option == "--delay-ms") {
            ok = ParseNumber(value, 0, 24L * 3600 * 1000, number);
            options.delayMs = number;
        } else if (option == "--cut-after") {
            ok = ParseNumber(value, 0, 1L << 30, number);
            options.cutAfter = number;
        } else if (option == "--out") {
            options.out = value;
        } else if (option == "--fail-first") {
            ok = ParseNumber(value, 0, 1000000000L, number);
            options.failFirst = number;
        } else if (option == "--cert") {
            options.cert = value;
        } else if (option == "--key") {
            options.key = value;
        } else if (option == "--client-ca") {
            options.clientCa = value;
        } else { // --header
            options.header = value;
        }
        if (!ok) {
            std::fprintf(stderr, "movra-sink: bad value for %s: %s\n", option.c_str(), value);
            return 2;
        }
    }
    if (options.cert.empty() != options.key.empty() || (!options.clientCa.empty() && options.cert.empty())) {
        std::fprintf(stderr, "movra-sink: --cert and --key go together, and --client-ca needs them\n");
        return 2;
    }
    return 0;
}

// Keeps the records whole and in arrival order, whichever thread serves a request.
class RecordWriter {
public:
    bool Open(const std::string &path)
    {
        if (path.empty())
            return true;
        m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        return m_fd >= 0;
    }
    ~RecordWriter()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    void Write(const std::string &body)
    {
        const std::string record = body + "\n";
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0) {
            std::fwrite(record.data(), 1, record.size(), stdout);
            std::fflush(stdout);
            return;
        }
        size_t written = 0;
        while (written < record.size()) {
            const ssize_t n = ::write(m_fd, record.data() + written, record.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
    }

private:
    std::mutex m_mutex;
    int m_fd = -1;
};

// A delayed answer waits here; stopping wakes every waiter at once.
class StopFlag {
public:
    void Set()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_changed.notify_all();
    }
    void WaitFor(std::chrono::milliseconds delay)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, delay, [this] { return m_stopped; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopped = false;
};

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (const int status = ParseOptions(argc, argv, options); status != 0)
        return status < 0 ? 0 : status;

    // The signals go to one waiting thread, set up before any server thread exists.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    RecordWriter records;
    if (!records.Open(options.out)) {
        std::fprintf(stderr, "movra-sink: cannot open %s: %s\n", options.out.c_str(), std::strerror(errno));
        return 1;
    }

    std::unique_ptr<httplib::Server> https;
    if (!options.cert.empty()) {
        https = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str(),
                                                     options.clientCa.empty() ? nullptr : options.clientCa.c_str());
        if (!https->is_valid()) {
            std::fprintf(stderr, "movra-sink: cannot use %s and %s%s%s for HTTPS\n", options.cert.c_str(),
                         options.key.c_str(), options.clientCa.empty() ? "" : " with clients of ",
                         options.clientCa.c_str());
            return 1;
        }
    }
    httplib::Server plain;
    httplib::Server &server = https ? *https : plain;
    // SO_REUSEADDR only: the library's default, SO_REUSEPORT, lets a second sink listen
    // on a port the first one holds and takes half its requests from it.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(kMostBodyBytes);
    StopFlag stop;
    std::atomic<long> served{0};
    // The body is read through a content reader: cpp-httplib would otherwise parse a
    // form body itself and refuse one over 8 KiB with 413.
    server.Post(R"(.*)", [&](const httplib::Request &request, httplib::Response &response,
                             const httplib::ContentReader &reader) {
        std::string received;
        // False for a body over the payload limit (its reading is refused) or cut off.
        const bool whole = reader([&received](const char *data, size_t length) {
            received.append(data, length);
            return true;
        });
        if (!whole || received.size() > kMostBodyBytes) {
            response.status = 413;
            response.set_content("larger than " + std::to_string(kMostBodyBytes) + " bytes\n", "text/plain; charset=utf-8");
            return;
        }
        const bool fail = served.fetch_add(1) < options.failFirst;
        records.Write(options.header.empty() ? received
                                             : request.get_header_value(options.header.c_str()) + "\t" + received);
        if (options.delayMs > 0)
            stop.WaitFor(std::chrono::milliseconds(options.delayMs));
        response.status = fail ? 500 : options.status;
        const std::string body = fail ? std::string("failed") : options.body;
        if (options.cutAfter < 0 || static_cast<size_t>(options.cutAfter) >= body.size()) {
            response.set_content(body, "text/plain; charset=utf-8");
            return;
        }
        const std::string part = body.substr(0, static_cast<size_t>(options.cutAfter));
        response.set_content_provider(body.size(), "text/plain; charset=utf-8",
                                      [part](size_t offset, size_t, httplib::DataSink &sink) {
                                          if (offset < part.size())
                                              return sink.write(part.data() + offset, part.size() - offset);
                                          return false; // the connection closes mid-answer
                                      });
    });

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.host);
        if (port < 0) {
            std::fprintf(stderr, "movra-sink: cannot listen on %s\n", options.host.c_str());
            return 1;
        }
    } else if (!server.bind_to_port(options.host, port)) {
        std::fprintf(stderr, "movra-sink: cannot listen on %s:%d\n", options.host.c_str(), port);
        return 1;
    }
    std::printf("listening %s:%d\n", options.host.c_str(), port);
    std::fflush(stdout);

    // A stop before the server runs would be lost, so the waiter waits for it to run.
    std::mutex listenMutex;
    std::condition_variable listenChanged;
    bool listenDone = false;
    std::thread signalWaiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stop.Set();
        std::unique_lock<std::mutex> lock(listenMutex);
        while (!listenDone && !server.is_running())
            listenChanged.wait_for(lock, std::chrono::milliseconds(10));
        if (!listenDone)
            server.stop();
    });

    server.listen_after_bind();
    {
        std::lock_guard<std::mutex> lock(listenMutex);
        listenDone = true;
    }
    listenChanged.notify_all();
    // Ended some other way than by a signal: wake the waiter so it can be joined.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return 0;
}
