// The link's framing on its own: the documented byte layout, every way a stream can be
// cut into reads, and the streams that must end the link.
#include "movraclient/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using movrawire::Frame;
using movrawire::FrameDecoder;
using Result = movrawire::FrameDecoder::Result;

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
    last = Result::kNeedMore;
    for (std::size_t at = 0; at < stream.size() && last != Result::kError; at += step) {
        decoder.Feed(stream.data() + at, std::min(step, stream.size() - at));
        Frame frame;
        while ((last = decoder.Next(frame)) == Result::kFrame)
            frames.push_back(frame);
    }
    return frames;
}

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
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.encoded, c.bytes) << c.name;
}

TEST(WireTest, AnyCutOfTheStreamGivesTheSameFrames)
{
    const std::string crlf = "{\"text\":\"a\r\nb\"}\r\n";
    const std::string big(70000, 'x');
    const std::string stream = movrawire::EncodeMessage(crlf) + movrawire::EncodeAreaInfo(-5) +
                               movrawire::EncodeMessage("") + movrawire::EncodeFrame(0x7E, "newer") +
                               movrawire::EncodeOperation(movrawire::kRemove, 1, 2, 3) +
                               movrawire::EncodeMessage(big);
    for (std::size_t step = 1; step <= stream.size(); step = step < 32 ? step + 1 : step * 3) {
        SCOPED_TRACE("pieces of " + std::to_string(step));
        Result last;
        const std::vector<Frame> frames = DecodeInSteps(stream, step, last);
        EXPECT_EQ(last, Result::kNeedMore);
        ASSERT_EQ(frames.size(), 6u);
        EXPECT_EQ(frames[0].payload, crlf);
        const movrawire::Request areaInfo = movrawire::DecodeRequest(frames[1]);
        EXPECT_EQ(areaInfo.type, movrawire::kAreaInfo);
        EXPECT_EQ(areaInfo.connect, -5);
        EXPECT_EQ(frames[2].payload, "");
        EXPECT_EQ(frames[3].type, 0x7E) << "unknown types pass for the caller to skip";
        const movrawire::Request remove = movrawire::DecodeRequest(frames[4]);
        EXPECT_EQ(remove.type, movrawire::kRemove);
        EXPECT_EQ(remove.connect, 1);
        EXPECT_EQ(remove.kind, 2);
        EXPECT_EQ(remove.number, 3);
        EXPECT_EQ(frames[5].payload, big);
    }
}

TEST(WireTest, BrokenStreams)
{
    const std::string good = movrawire::EncodeMessage("ok");
    struct Case {
        const char *name;
        std::string bytes;
        std::size_t framesBefore; // frames of `good` that still count
        std::string error;
    };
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
    };
    for (const Case &c : cases) {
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
    EXPECT_EQ(decoder.Next(frame), Result::kNeedMore);

    decoder.Feed("XX", 2);
    decoder.Reset();
    const std::string next = movrawire::EncodeMessage("fresh");
    decoder.Feed(next.data(), next.size());
    ASSERT_EQ(decoder.Next(frame), Result::kFrame);
    EXPECT_EQ(frame.payload, "fresh");
}

} // namespace
