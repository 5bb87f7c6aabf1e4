// The link's framing on its own: the documented byte layout, every way a stream can be
// cut into reads, and the streams that must end the link.
#include "movraclient/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using movrawire::Frame;
using movrawire::FrameDecoder;
using Result = movrawire::FrameDecoder::Result;

// Takes int because a value such as 0xFF in braces would be a narrowing error for a signed char.
// Zero bytes are kept, which a plain C string literal would cut off.
std::string Bytes(std::initializer_list<int> values)
{
    std::string out;
    for (const int v : values)
        out.push_back(static_cast<char>(v));
    return out;
}

// Feeds `stream` in pieces of `step` bytes and collects every frame until the stream
// runs dry or breaks.
std::vector<Frame> DecodeInSteps(const std::string &stream, std::size_t step, Result &last)
{
    FrameDecoder decoder;
    std::vector<Frame> frames;
    // An empty stream never enters the loop, so the caller's result must be set here.
    last = Result::kNeedMore;
    for (std::size_t at = 0; at < stream.size() && last != Result::kError; at += step) {
        // The last piece may be shorter: 8 bytes in steps of 3 are fed as 3, 3 and 2.
        decoder.Feed(stream.data() + at, std::min(step, stream.size() - at));
        Frame frame;
        // One piece can complete several frames, so the decoder is drained before more is fed. The
        // loop leaves either kNeedMore or kError in last.
        while ((last = decoder.Next(frame)) == Result::kFrame)
            frames.push_back(frame);
    }
    return frames;
}

// Each frame starts with 8 bytes: 'M', 'V', version 1, the type, and the payload length as four
// bytes, highest first. Numbers in the payload use the same byte order, so 300 (0x012C) ends in 1,
// 0x2C, and negatives are two's complement, so -2 ends in 0xFE. An operation carries three 4-byte
// numbers, hence length 12; a numbered message has 8 bytes before its text, hence 10 for "{}".
TEST(WireTest, FramesHaveTheDocumentedLayout)
{
    struct Case {
        const char *name;
        std::string encoded;
        std::string bytes;
    };
    const Case cases[] = {
        {"message", movrawire::EncodeMessage("{\"a\":1}"),
         Bytes({'M', 'V', 1, 0x01, 0, 0, 0, 7}) + "{\"a\":1}"},
        {"empty message", movrawire::EncodeMessage(""), Bytes({'M', 'V', 1, 0x01, 0, 0, 0, 0})},
        {"area info", movrawire::EncodeAreaInfo(1), Bytes({'M', 'V', 1, 0x10, 0, 0, 0, 4, 0, 0, 0, 1})},
        {"arm", movrawire::EncodeOperation(movrawire::kPlace, 1, 3, 300),
         Bytes({'M', 'V', 1, 0x11, 0, 0, 0, 12, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 1, 0x2C})},
        {"disarm, negative numbers", movrawire::EncodeOperation(movrawire::kRemove, -1, 2, -2),
         Bytes({'M', 'V', 1, 0x12, 0, 0, 0, 12, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFE})},
        {"numbered message", movrawire::EncodeSequenced(0x0102030405060708ull, "{}"),
         Bytes({'M', 'V', 1, 0x02, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8}) + "{}"},
        {"client hello", movrawire::EncodeClientHello(movrawire::kAllFeatures),
         Bytes({'M', 'V', 1, 0x20, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 3})},
        {"host hello", movrawire::EncodeHostHello({2, 3, 0xA1B2C3D4E5F60718ull, 42}),
         Bytes({'M', 'V', 1, 0x20, 0, 0, 0, 24, 0, 0, 0, 2, 0, 0, 0, 3, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07,
                0x18, 0, 0, 0, 0, 0, 0, 0, 42})},
        {"ack", movrawire::EncodeAck(300), Bytes({'M', 'V', 1, 0x21, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 1, 0x2C})},
        {"ping", movrawire::EncodePing(), Bytes({'M', 'V', 1, 0x22, 0, 0, 0, 0})},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.encoded, c.bytes) << c.name;
}

// Six frames of different kinds share one stream, so a decoder that loses its place in one of them
// spoils those that follow.
TEST(WireTest, AnyCutOfTheStreamGivesTheSameFrames)
{
    // Line breaks inside and after the JSON must come through as data, because the length field
    // alone ends a frame.
    const std::string crlf = "{\"text\":\"a\r\nb\"}\r\n";
    // 70000 is 0x011170, more than two bytes can hold, so the upper part of the length field is
    // exercised too.
    const std::string big(70000, 'x');
    const std::string stream = movrawire::EncodeMessage(crlf) + movrawire::EncodeAreaInfo(-5) +
                               movrawire::EncodeMessage("") + movrawire::EncodeFrame(0x7E, "newer") +
                               movrawire::EncodeOperation(movrawire::kRemove, 1, 2, 3) +
                               movrawire::EncodeMessage(big);
    // Tries each size from 1 to 32, then triples: 96, 288 and so on up to 69984, the last that
    // fits the 70086-byte stream. Single bytes cut at every position, inside headers too.
    for (std::size_t step = 1; step <= stream.size(); step = step < 32 ? step + 1 : step * 3) {
        SCOPED_TRACE("pieces of " + std::to_string(step));
        Result last;
        const std::vector<Frame> frames = DecodeInSteps(stream, step, last);
        // The decoder is waiting for another frame rather than broken; the count below shows that
        // nothing was held back.
        EXPECT_EQ(last, Result::kNeedMore);
        ASSERT_EQ(frames.size(), 6u);
        EXPECT_EQ(frames[0].payload, crlf);
        const movrawire::Request areaInfo = movrawire::DecodeRequest(frames[1]);
        EXPECT_EQ(areaInfo.type, movrawire::kAreaInfo);
        EXPECT_EQ(areaInfo.connect, -5);
        EXPECT_EQ(frames[2].payload, "");
        EXPECT_EQ(frames[3].type, 0x7E) << "unknown types pass for the caller to skip";
        const movrawire::Request remove = movrawire::DecodeRequest(frames[4]);
        // Connect, kind and number were given different values, so fields read in the wrong order
        // would show up here.
        EXPECT_EQ(remove.type, movrawire::kRemove);
        EXPECT_EQ(remove.connect, 1);
        EXPECT_EQ(remove.kind, 2);
        EXPECT_EQ(remove.number, 3);
        EXPECT_EQ(frames[5].payload, big);
    }
}

TEST(WireTest, LinkFramesReadBack)
{
    // The bytes 0x9C 0x5C are not valid UTF-8, and the second equals an ASCII backslash, so the
    // comparison below fails if the text is re-encoded or unescaped on the way.
    const std::string text = "{\"a\":\"\x9C\x5C\r\n\"}";
    // Later revisions may make hellos and acks longer: the known fields still read.
    const std::string stream = movrawire::EncodeSequenced(UINT64_MAX, text) + movrawire::EncodeSequenced(1, "") +
                               movrawire::EncodeHostHello({7, 1, 99, 5}) + movrawire::EncodeClientHello(2) +
                               movrawire::EncodeFrame(movrawire::kAck, Bytes({0, 0, 0, 0, 0, 0, 0, 9, 0xEE})) +
                               movrawire::EncodeFrame(movrawire::kHello, Bytes({0, 0, 0, 3, 0, 0, 0, 1, 0xEE}));
    Result last;
    const std::vector<Frame> frames = DecodeInSteps(stream, 1, last);
    EXPECT_EQ(last, Result::kNeedMore);
    ASSERT_EQ(frames.size(), 6u);
    // All eight bytes are 0xFF, which a signed or 32-bit reading would not return as this value.
    EXPECT_EQ(movrawire::DecodeSeq(frames[0]), UINT64_MAX);
    EXPECT_EQ(movrawire::SequencedText(frames[0]), text);
    EXPECT_EQ(movrawire::DecodeSeq(frames[1]), 1u);
    EXPECT_EQ(movrawire::SequencedText(frames[1]), "");

    movrawire::Hello hello;
    // The last argument selects whose hello is expected: true asks for the host's longer form with
    // host id and next number, false for revision and features alone.
    ASSERT_TRUE(movrawire::DecodeHello(frames[2], hello, true));
    EXPECT_EQ(hello.revision, 7u);
    EXPECT_EQ(hello.features, 1u);
    EXPECT_EQ(hello.hostId, 99u);
    EXPECT_EQ(hello.nextSeq, 5u);
    ASSERT_TRUE(movrawire::DecodeHello(frames[3], hello, false));
    EXPECT_EQ(hello.revision, 2u);
    EXPECT_EQ(hello.features, 2u);
    EXPECT_FALSE(movrawire::DecodeHello(frames[3], hello, true)) << "a client's hello holds no host id";
    // The first eight bytes give 9; the trailing 0xEE is ignored.
    EXPECT_EQ(movrawire::DecodeSeq(frames[4]), 9u);
    ASSERT_TRUE(movrawire::DecodeHello(frames[5], hello, false));
    EXPECT_EQ(hello.revision, 3u);
}

// Checks that a bad stream is refused with the right reason, that frames completed before the
// damage are still delivered, and that the error lasts.
TEST(WireTest, BrokenStreams)
{
    const std::string good = movrawire::EncodeMessage("ok");
    struct Case {
        const char *name;
        std::string bytes;
        std::size_t framesBefore; // frames of `good` that still count
        std::string error;
    };
    // Several cases stop as soon as the fault can be known. The length 0x01000001 is 16777217, one
    // more than 16 MiB, and is refused from the header with no payload sent; likewise a numbered
    // message announcing 7 bytes cannot hold its 8-byte number. Strings with a NUL pass their
    // length explicitly, since the constructor would otherwise stop at it.
    const Case cases[] = {
        {"wrong first magic byte", good + "XV", 1, "bad magic"},
        {"wrong second magic byte", good + "MW", 1, "bad magic"},
        {"unknown version", Bytes({'M', 'V', 2}), 0, "unsupported version"},
        {"one byte over the limit", Bytes({'M', 'V', 1, 0x01, 0x01, 0, 0, 1}), 0, "frame too long"},
        {"length field all ones", Bytes({'M', 'V', 1, 0x7E, 0xFF, 0xFF, 0xFF, 0xFF}), 0, "frame too long"},
        {"NUL in a message", good + movrawire::EncodeMessage(std::string("a\0b", 3)), 1, "NUL byte in message"},
        {"short area info", Bytes({'M', 'V', 1, 0x10, 0, 0, 0, 3, 0, 0, 1}), 0, "bad request length"},
        {"long arming request", movrawire::EncodeFrame(movrawire::kPlace, std::string(13, '\0')), 0,
         "bad request length"},
        {"numbered message without its number", good + Bytes({'M', 'V', 1, 0x02, 0, 0, 0, 7}), 1,
         "frame too short for its type"},
        {"NUL in a numbered message", movrawire::EncodeSequenced(1, std::string("a\0", 2)), 0,
         "NUL byte in message"},
        {"short ack", Bytes({'M', 'V', 1, 0x21, 0, 0, 0, 4, 0, 0, 0, 1}), 0, "frame too short for its type"},
        {"short hello", Bytes({'M', 'V', 1, 0x20, 0, 0, 0, 4, 0, 0, 0, 2}), 0, "frame too short for its type"},
    };
    for (const Case &c : cases) {
        // Each stream is fed once byte by byte and once whole, so the outcome cannot depend on
        // whether the good frame and the damage arrive together.
        for (const std::size_t step : {std::size_t{1}, c.bytes.size()}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            FrameDecoder decoder;
            std::size_t frames = 0;
            Result last = Result::kNeedMore;
            for (std::size_t at = 0; at < c.bytes.size() && last != Result::kError; at += step) {
                decoder.Feed(c.bytes.data() + at, std::min(step, c.bytes.size() - at));
                Frame frame;
                while ((last = decoder.Next(frame)) == Result::kFrame)
                    ++frames;
            }
            EXPECT_EQ(last, Result::kError);
            EXPECT_EQ(frames, c.framesBefore);
            EXPECT_EQ(decoder.Error(), c.error);
            Frame frame;
            // No new bytes were fed, so this shows that the error is remembered rather than
            // cleared by being reported.
            EXPECT_EQ(decoder.Next(frame), Result::kError) << "a broken stream stays broken";
        }
    }
}

TEST(WireTest, LargestFrameIsAcceptedAndResetStartsAfresh)
{
    FrameDecoder decoder;
    const std::string header = Bytes({'M', 'V', 1, 0x01, 0x01, 0, 0, 0}); // exactly 16 MiB
    decoder.Feed(header.data(), header.size());
    Frame frame;
    // Only the header was fed, so asking for more means that the length was accepted; the 16 MiB
    // themselves are not needed.
    EXPECT_EQ(decoder.Next(frame), Result::kNeedMore);
    // A numbered message holds a text of 16 MiB after its 8-byte number, and no more.
    for (const int last : {8, 9}) {
        SCOPED_TRACE(last);
        FrameDecoder numbered;
        // The announced lengths are 0x01000008, which is 16 MiB plus the number, and 0x01000009,
        // one byte too many.
        const std::string bytes = Bytes({'M', 'V', 1, 0x02, 0x01, 0, 0, last});
        numbered.Feed(bytes.data(), bytes.size());
        EXPECT_EQ(numbered.Next(frame), last == 8 ? Result::kNeedMore : Result::kError);
    }

    // These bytes count as the start of the 16 MiB payload still awaited. Reset must drop them
    // together with the pending header, or the next frame would be swallowed as more of that
    // payload.
    decoder.Feed("XX", 2);
    decoder.Reset();
    const std::string next = movrawire::EncodeMessage("fresh");
    decoder.Feed(next.data(), next.size());
    ASSERT_EQ(decoder.Next(frame), Result::kFrame);
    EXPECT_EQ(frame.payload, "fresh");
}

} // namespace
