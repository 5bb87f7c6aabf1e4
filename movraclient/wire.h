// Frames of the link between the client library and an alarm host (see PROTOCOL.md).
// Shared by the library and the host simulator so both sides agree byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace movrawire {

constexpr std::size_t kHeaderSize = 8;
constexpr unsigned char kMagic0 = 'M';
constexpr unsigned char kMagic1 = 'V';
// Every revision of the protocol keeps this byte: an old peer takes another version for
// a broken stream, while it skips frame types it does not know.
constexpr unsigned char kVersion = 1;
// Far above any real message; a bigger length means the stream is garbage.
constexpr std::uint32_t kMaxPayload = 16u * 1024u * 1024u;

enum FrameType : unsigned char {
    kMessage = 0x01,   // host -> client: one message text
    kSequenced = 0x02, // host -> client: u64 sequence number, then the message text
    kAreaInfo = 0x10,  // client -> host: connect
    kPlace = 0x11,     // client -> host: connect, type, number (arm)
    kRemove = 0x12,    // client -> host: connect, type, number (disarm)
    kHello = 0x20,     // both ways: revision, features; the host's adds its id and next number
    kAck = 0x21,       // client -> host: u64 sequence number, cumulative
    kPing = 0x22,      // both ways: empty
};

// The revision a hello names; peers that send no hello speak revision 1.
constexpr std::uint32_t kRevision = 2;
// Feature bits of a hello. The host answers with the bits both sides have: those are
// in force on the link.
constexpr std::uint32_t kFeatureSequenced = 1; // numbered messages, acknowledged, sent again
constexpr std::uint32_t kFeatureHeartbeat = 2; // pings, and a silent peer counts as lost
constexpr std::uint32_t kAllFeatures = kFeatureSequenced | kFeatureHeartbeat;
// Heartbeat: a side that has sent nothing for this long sends a ping; a side that has
// received nothing for the longer time counts its peer as lost.
constexpr int kPingAfterMs = 5000;
constexpr int kSilenceLimitMs = 15000;

struct Frame {
    unsigned char type = 0;
    std::string payload;
};

// A request from the client, unpacked. For kAreaInfo only `connect` is meaningful.
struct Request {
    unsigned char type = 0;
    std::int32_t connect = 0;
    std::int32_t kind = 0;
    std::int32_t number = 0;
};

// A hello. The client's has only revision and features (8 bytes); the host's adds its
// 64-bit id and the number its next new message will get (24 bytes). Bytes after the
// fields a receiver knows are left for later revisions.
struct Hello {
    std::uint32_t revision = kRevision;
    std::uint32_t features = 0;
    std::uint64_t hostId = 0;
    std::uint64_t nextSeq = 0;
};
constexpr std::size_t kClientHelloSize = 8;
constexpr std::size_t kHostHelloSize = 24;

// The longest payload a frame of `type` may have: kMaxPayload, and for a numbered
// message its number on top, so every message text may be 16 MiB long.
std::uint32_t MaxPayload(unsigned char type);

std::string EncodeFrame(unsigned char type, std::string_view payload);
std::string EncodeMessage(std::string_view text);
std::string EncodeSequenced(std::uint64_t seq, std::string_view text);
std::string EncodeClientHello(std::uint32_t features);
std::string EncodeHostHello(const Hello &hello);
std::string EncodeAck(std::uint64_t seq);
std::string EncodePing();
// Unpack frames the decoder has already checked (their payloads are long enough).
// A host hello shorter than kHostHelloSize gives false.
std::uint64_t DecodeSeq(const Frame &frame);           // kSequenced, kAck
std::string_view SequencedText(const Frame &frame);    // kSequenced: the text after the number
bool DecodeHello(const Frame &frame, Hello &hello, bool fromHost);
std::string EncodeAreaInfo(std::int32_t connect);
std::string EncodeOperation(unsigned char type, std::int32_t connect, std::int32_t kind,
                            std::int32_t number);
// Unpacks a request frame the decoder has already checked.
Request DecodeRequest(const Frame &frame);

// Splits a byte stream into frames. Feed what arrives, then take frames until kNeedMore.
// After kError the stream cannot be trusted any more: the caller drops the link.
class FrameDecoder {
public:
    enum class Result { kFrame, kNeedMore, kError };

    void Feed(const char *data, std::size_t size);
    Result Next(Frame &frame);
    const std::string &Error() const { return m_error; }
    void Reset();

private:
    Result Fail(std::string reason);

    std::string m_buffer;
    std::size_t m_offset = 0;
    std::string m_error;
};

} // namespace movrawire
