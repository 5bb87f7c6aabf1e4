/*
 * Builds and parses the frames of a byte stream: an 8-byte header with two magic bytes, version,
 * type and big-endian payload length, then the payload. The encoders assemble a payload and hand
 * it to EncodeFrame. On the receiving side Feed appends raw bytes to a buffer, Next checks the
 * header and copies out one frame per call, and the decode functions read the fields from that
 * copy. The first malformed frame stops the decoder until Reset. Buffer and offset change without
 * a lock, so calls on one decoder must not overlap.
 */
#include "movraclient/wire.h"

#include <cstring>

namespace movrawire {

namespace {

void PutU32(std::string &out, std::uint32_t value)
{
    out.push_back(static_cast<char>((value >> 24) & 0xFF));
    out.push_back(static_cast<char>((value >> 16) & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
    out.push_back(static_cast<char>(value & 0xFF));
}

std::uint32_t GetU32(const char *p)
{
    // Plain char may be signed; without the cast a byte such as 0xFF would be sign-extended and
    // spill into the higher bits.
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
           std::uint32_t{u[3]};
}

void PutU64(std::string &out, std::uint64_t value)
{
    // The high half goes first, so all eight bytes are in big-endian order, as GetU64 expects.
    PutU32(out, static_cast<std::uint32_t>(value >> 32));
    PutU32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
}

std::uint64_t GetU64(const char *p) { return (std::uint64_t{GetU32(p)} << 32) | GetU32(p + 4); }

std::int32_t GetI32(const char *p)
{
    // Two's complement on the wire; memcpy keeps the conversion well defined.
    const std::uint32_t u = GetU32(p);
    std::int32_t value;
    std::memcpy(&value, &u, sizeof value);
    return value;
}

std::uint32_t AsU32(std::int32_t value)
{
    std::uint32_t u;
    std::memcpy(&u, &value, sizeof u);
    return u;
}

// Payload size a request type must have; 0 for types that are not requests.
std::size_t RequestSize(unsigned char type)
{
    switch (type) {
    case kAreaInfo:
        return 4;
    case kPlace:
    case kRemove:
        return 12;
    default:
        return 0;
    }
}

// The fewest payload bytes a frame of the link's own types holds; longer hellos, acks
// and pings are for later revisions and keep their extra bytes unread.
std::size_t MinimumSize(unsigned char type)
{
    switch (type) {
    // These eight bytes are the sequence number. Next subtracts 8 from the length of a kSequenced
    // frame, and without this minimum a length of 3 would wrap around to a huge search size.
    case kSequenced:
    case kAck:
        return 8;
    case kHello:
        return kClientHelloSize;
    default:
        return 0;
    }
}

} // namespace

std::uint32_t MaxPayload(unsigned char type) { return type == kSequenced ? kMaxPayload + 8 : kMaxPayload; }

std::string EncodeFrame(unsigned char type, std::string_view payload)
{
    std::string out;
    out.reserve(kHeaderSize + payload.size());
    out.push_back(static_cast<char>(kMagic0));
    out.push_back(static_cast<char>(kMagic1));
    out.push_back(static_cast<char>(kVersion));
    out.push_back(static_cast<char>(type));
    // The length leaves out the header: an acknowledgement of 5 is 16 bytes, with length 8 in the
    // header and 5 in the last payload byte.
    PutU32(out, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::string EncodeMessage(std::string_view text) { return EncodeFrame(kMessage, text); }

std::string EncodeSequenced(std::uint64_t seq, std::string_view text)
{
    std::string payload;
    payload.reserve(8 + text.size());
    PutU64(payload, seq);
    payload.append(text);
    return EncodeFrame(kSequenced, payload);
}

std::string EncodeClientHello(std::uint32_t features)
{
    std::string payload;
    PutU32(payload, kRevision);
    PutU32(payload, features);
    return EncodeFrame(kHello, payload);
}

std::string EncodeHostHello(const Hello &hello)
{
    std::string payload;
    PutU32(payload, hello.revision);
    PutU32(payload, hello.features);
    PutU64(payload, hello.hostId);
    PutU64(payload, hello.nextSeq);
    return EncodeFrame(kHello, payload);
}

std::string EncodeAck(std::uint64_t seq)
{
    std::string payload;
    PutU64(payload, seq);
    return EncodeFrame(kAck, payload);
}

std::string EncodePing() { return EncodeFrame(kPing, {}); }

std::uint64_t DecodeSeq(const Frame &frame)
{
    return frame.payload.size() >= 8 ? GetU64(frame.payload.data()) : 0;
}

std::string_view SequencedText(const Frame &frame)
{
    // The view points into the frame's payload, so it must not be used after the frame is changed
    // or destroyed.
    return frame.payload.size() >= 8 ? std::string_view(frame.payload).substr(8) : std::string_view();
}

bool DecodeHello(const Frame &frame, Hello &hello, bool fromHost)
{
    const std::string &p = frame.payload;
    // The decoder lets any hello of 8 bytes through because it does not know which side sent it,
    // so the host's 24 bytes are checked here. On false, hello keeps its old contents.
    if (p.size() < (fromHost ? kHostHelloSize : kClientHelloSize))
        return false;
    hello = Hello{};
    hello.revision = GetU32(p.data());
    hello.features = GetU32(p.data() + 4);
    if (fromHost) {
        hello.hostId = GetU64(p.data() + 8);
        hello.nextSeq = GetU64(p.data() + 16);
    }
    return true;
}

std::string EncodeAreaInfo(std::int32_t connect)
{
    std::string payload;
    PutU32(payload, AsU32(connect));
    return EncodeFrame(kAreaInfo, payload);
}

std::string EncodeOperation(unsigned char type, std::int32_t connect, std::int32_t kind,
                            std::int32_t number)
{
    std::string payload;
    PutU32(payload, AsU32(connect));
    PutU32(payload, AsU32(kind));
    PutU32(payload, AsU32(number));
    return EncodeFrame(type, payload);
}

Request DecodeRequest(const Frame &frame)
{
    // Fields the payload does not reach stay 0: a 4-byte kAreaInfo fills only connect.
    Request request;
    request.type = frame.type;
    const std::string &p = frame.payload;
    if (p.size() >= 4)
        request.connect = GetI32(p.data());
    if (p.size() >= 12) {
        request.kind = GetI32(p.data() + 4);
        request.number = GetI32(p.data() + 8);
    }
    return request;
}

void FrameDecoder::Feed(const char *data, std::size_t size)
{
    // Drop what was consumed before growing, so a long stream of small frames stays small.
    if (m_offset > 0 && m_offset >= m_buffer.size() / 2) {
        // Waiting until half is consumed means an erase never moves more bytes than it drops: with
        // 60 of 100 consumed, 40 move; with 10 consumed, nothing does.
        m_buffer.erase(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(data, size);
}

void FrameDecoder::Reset()
{
    m_buffer.clear();
    m_offset = 0;
    m_error.clear();
}

FrameDecoder::Result FrameDecoder::Fail(std::string reason)
{
    m_error = std::move(reason);
    return Result::kError;
}

FrameDecoder::Result FrameDecoder::Next(Frame &frame)
{
    // An error sticks: later calls fail here without parsing, even if more data was fed.
    if (!m_error.empty())
        return Result::kError;
    const std::size_t available = m_buffer.size() - m_offset;
    const char *head = m_buffer.data() + m_offset;
    // Check the magic as soon as its bytes are here: a wrong peer is reported at once.
    if (available >= 1 && static_cast<unsigned char>(head[0]) != kMagic0)
        return Fail("bad magic");
    if (available >= 2 && static_cast<unsigned char>(head[1]) != kMagic1)
        return Fail("bad magic");
    if (available >= 3 && static_cast<unsigned char>(head[2]) != kVersion)
        return Fail("unsupported version");
    if (available < kHeaderSize)
        return Result::kNeedMore;

    const unsigned char type = static_cast<unsigned char>(head[3]);
    const std::uint32_t length = GetU32(head + 4);
    // The length is judged before the payload arrives, so an absurd value fails at once instead of
    // making the buffer grow towards it.
    if (length > MaxPayload(type))
        return Fail("frame too long");
    const std::size_t requestSize = RequestSize(type);
    if (requestSize != 0 && length != requestSize)
        return Fail("bad request length");
    if (length < MinimumSize(type))
        return Fail("frame too short for its type");
    // The subtraction cannot wrap, since a whole header is known to be present. Nothing has been
    // consumed yet, so the next call reads the same header again.
    if (available - kHeaderSize < length)
        return Result::kNeedMore;

    const char *payload = head + kHeaderSize;
    // Texts reach the program zero-terminated, so a NUL inside could not arrive whole.
    const std::size_t textAt = type == kSequenced ? 8 : 0;
    if ((type == kMessage || type == kSequenced) &&
        std::memchr(payload + textAt, '\0', length - textAt) != nullptr)
        return Fail("NUL byte in message");

    frame.type = type;
    // The payload is copied because a later Feed may move or erase the buffer that head points
    // into.
    frame.payload.assign(payload, length);
    m_offset += kHeaderSize + length;
    if (m_offset == m_buffer.size()) {
        m_buffer.clear();
        m_offset = 0;
    }
    return Result::kFrame;
}

} // namespace movrawire
