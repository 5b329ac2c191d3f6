// The decoding proxy's reading of frames: a pure function of bytes, free of
// sockets and clocks, so that tests and fuzzers feed it any buffer. It reads
// every frame through the frame table (wire/frame.h) and the name fields
// (wire/name_field.h), never past the bytes it is given, and turns a frame
// into the fields of one JSON Lines record. A password block is shown by its
// length only: its bytes never reach a record, not even in hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class FrameDirection { Request, Reply };

const char *DirectionName(FrameDirection direction);

struct DecodedFrame {
    uint8_t command = 0;
    std::string commandName;  // "MSG_ADD_USER", or "unknown"
    std::string call;         // the library's function, e.g. "AddMatrixUser"; empty when unknown
    std::string form;         // "short" or "long"; empty without a whole header
    size_t total = 0;         // the length the header declares; 0 without a whole header
    size_t length = 0;        // the bytes given
    int status = -1;          // the status byte, -1 when the frame carries none
    size_t entries = 0;       // entries of a list or rights table
    std::string fields;       // a JSON object of the decoded fields
    std::string problem;      // empty when the frame was decoded whole
};

// How much a decoding yields: everything a record shows, or only the facts
// the summary needs (command, call, status, entries and problem), without
// the fields' text, which is most of the work for a long list.
enum class DecodeDepth { Record, Facts };

// Decodes one frame of length bytes travelling in direction: normally a
// whole frame (length equal to its declared total); fewer bytes are a frame
// cut short and are marked so, with what can be read of them. At
// DecodeDepth::Facts, fields stays empty; every other member is as at
// DecodeDepth::Record.
DecodedFrame DecodeFrame(FrameDirection direction, const uint8_t *frame, size_t length,
                         DecodeDepth depth = DecodeDepth::Record);

// The name of a manager status byte from the code table (korvane/codes.h),
// "MANAGER_STATUS_OK" for 1; "unknown" for a value the table does not hold.
const char *StatusName(int status);
const char *StatusText(int status);

// Appends text to out as a JSON string, quotes included, in the project's one
// hidden-character policy (support/hidden.h): every hidden code point
// (Unicode's controls, format characters, separators and default-ignorable
// characters, an emoji's own joiners aside) as \uxxxx,
// JSON's short escapes for " \ and the usual controls, and any byte that is
// no UTF-8 as \ufffd. Names never hold such bytes: they are decoded from
// UTF-16 with each lone surrogate replaced by U+FFFD.
void AppendJsonString(std::string &out, std::string_view text);

// What a record says beside the frame's own fields.
struct RecordContext {
    std::string time;         // UTC, "2026-12-22T17:07:24.704Z"
    uint64_t connection = 0;  // the proxy's number of the client's connection
    std::string peer;         // the client's address and port
    FrameDirection direction = FrameDirection::Request;
    size_t index = 0;        // the frame's place in its direction on the connection, from 0
    double upstreamMs = -1;  // a reply's time at the upstream, from its request; below 0: none
};

// One JSON Lines record (no line end) of a decoded frame.
std::string FrameRecord(const RecordContext &context, const DecodedFrame &frame);

// Cuts a byte stream of one direction into frames by their declared lengths.
// It holds at most one frame (LONG_FRAME_MAX bytes). After a header that
// declares fewer bytes than a header the stream cannot be cut any further:
// the cutter counts the bytes that follow and hands out no more frames.
class FrameCutter {
public:
    // Appends bytes; each frame made whole is handed to whole(frame, length).
    template <typename Whole>
    void Feed(const uint8_t *bytes, size_t length, Whole &&whole) {
        size_t used = 0;
        while (used < length) {
            if (lost_) {
                lostBytes_ += length - used;
                return;
            }
            used += Take(bytes + used, length - used);
            if (FrameWhole()) {
                whole(held_.data(), held_.size());
                held_.clear();
            }
        }
    }
    // The bytes of a frame not yet whole.
    const std::vector<uint8_t> &held() const { return held_; }
    // Bytes that followed a header no frame could be cut from.
    size_t lostBytes() const { return lostBytes_; }

private:
    size_t Take(const uint8_t *bytes, size_t length);
    bool FrameWhole();

    std::vector<uint8_t> held_;
    bool lost_ = false;
    size_t lostBytes_ = 0;
};
