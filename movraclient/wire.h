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
constexpr unsigned char kVersion = 1;
// Far above any real message; a bigger length means the stream is garbage.
constexpr std::uint32_t kMaxPayload = 16u * 1024u * 1024u;

enum FrameType : unsigned char {
    kMessage = 0x01,  // host -> client: one message text
    kAreaInfo = 0x10, // client -> host: connect
    kPlace = 0x11,    // client -> host: connect, type, number (arm)
    kRemove = 0x12,   // client -> host: connect, type, number (disarm)
};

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

std::string EncodeFrame(unsigned char type, std::string_view payload);
std::string EncodeMessage(std::string_view text);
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
