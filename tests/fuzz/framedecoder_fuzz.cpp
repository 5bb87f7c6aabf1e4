// The frame decoder sees the host's bytes in whatever pieces the network delivers:
// the same bytes must give the same frames, the same end and the same error text
// whether they arrive at once or in random pieces. The first two bytes choose the
// pieces, the rest is the stream.
#include <random>
#include <vector>

#include "fuzzcheck.h"
#include "movraclient/wire.h"

namespace {

using movrawire::Frame;
using movrawire::FrameDecoder;

struct Decoded {
    std::vector<Frame> frames;
    FrameDecoder::Result end = FrameDecoder::Result::kNeedMore;
    std::string error;
};

// Takes frames until the decoder wants more or gives up; false once it gave up.
bool Drain(FrameDecoder &decoder, Decoded &out)
{
    Frame frame;
    for (;;) {
        out.end = decoder.Next(frame);
        if (out.end == FrameDecoder::Result::kFrame)
            out.frames.push_back(std::move(frame));
        else
            return out.end != FrameDecoder::Result::kError;
    }
}

std::string Describe(const Decoded &d)
{
    return std::to_string(d.frames.size()) + " frames, end " + std::to_string(static_cast<int>(d.end)) + " '" +
           d.error + "'";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::minstd_rand pieces(static_cast<unsigned>(data[0]) << 8 | data[1]);
    const char *stream = reinterpret_cast<const char *>(data + 2);
    const std::size_t length = size - 2;

    Decoded whole;
    FrameDecoder all;
    all.Feed(stream, length);
    Drain(all, whole);
    whole.error = all.Error();

    Decoded chunked;
    FrameDecoder some;
    for (std::size_t at = 0; at < length;) {
        const std::size_t piece = std::min<std::size_t>(length - at, 1 + pieces() % 16);
        some.Feed(stream + at, piece);
        at += piece;
        if (!Drain(some, chunked))
            break;
    }
    chunked.error = some.Error();

    MOVRA_FUZZ_EXPECT(whole.end == chunked.end && whole.error == chunked.error &&
                          whole.frames.size() == chunked.frames.size(),
                      "whole: " + Describe(whole) + "; in pieces: " + Describe(chunked));
    for (std::size_t i = 0; i < whole.frames.size(); ++i)
        MOVRA_FUZZ_EXPECT(whole.frames[i].type == chunked.frames[i].type &&
                              whole.frames[i].payload == chunked.frames[i].payload,
                          "frame " + std::to_string(i) + " differs");
    // A frame is never longer than the limit the decoder guards.
    for (const Frame &frame : whole.frames)
        MOVRA_FUZZ_EXPECT(frame.payload.size() <= movrawire::MaxPayload(frame.type), "oversized frame");
    return 0;
}
