#pragma once
// JSON text handed to a consumer as it is written, for text that is only ever read once in
// order (a digest over a large document) and need never be held whole:
//
//   struct Hashing : base::json::ByteSink { void take(std::string_view b) override { ... } };
//   Hashing sink;
//   base::json::StreamWriter w(sink);
//   w.raw("[").string(id).raw(",").value(doc, base::json::Mode::Canonical).raw("]").flush();
//
// The bytes are exactly those write_to and write_string append, in the same order; only how
// they are cut into pieces differs. Structure, numbers and escaped text pass through a small
// buffer of the writer's own; a long run of a string that needs no escape is handed over
// where it lies, without a copy. A piece is valid only during the call that receives it,
// unless it comes through take_lasting.
#include "zorva/base/json.hpp"

#include <cstddef>
#include <string_view>

namespace base::json {

class ByteSink {
public:
    // The next bytes of the text; never empty.
    virtual void take(std::string_view bytes) = 0;
    // The same, for bytes that lie in what the writer was given to write (a string's run
    // without escapes, long raw text): valid as long as that text is, beyond this call. A
    // sink that keeps them must know that its writer is only given text that outlives it.
    virtual void take_lasting(std::string_view bytes) { take(bytes); }

protected:
    ~ByteSink() = default;
};

namespace detail {
struct StreamOut;
}

class StreamWriter {
public:
    explicit StreamWriter(ByteSink& sink) : sink_(sink) {}
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // JSON text produced elsewhere (punctuation, a document already written), as it is.
    StreamWriter& raw(std::string_view json_text);
    // As write_string.
    StreamWriter& string(std::string_view s);
    // As write_to.
    StreamWriter& value(const Value& v, Mode mode = Mode::Compact);
    // Hands over what is still buffered: call it when the text is complete. Writing may go
    // on afterwards.
    void flush();

private:
    friend struct detail::StreamOut;
    // Sizes in bytes. Text reaches the consumer in pieces of about kPiece: large enough that
    // the call costs nothing beside the work on the piece, small enough that the next piece
    // is read from memory while this one is consumed. A run of a string without escapes
    // is handed over where it lies from kDirectRun bytes. The buffer holds a piece and the
    // worst case of the next one (six bytes a byte).
    static constexpr std::size_t kPiece = 1024;
    static constexpr std::size_t kDirectRun = 128;
    static constexpr std::size_t kBuffer = 8 * 1024;
    static_assert(kBuffer >= kPiece + 6 * kPiece + 64);

    // Room for N more bytes at the buffer's end (N at most kBuffer).
    char* room(std::size_t n) {
        if (kBuffer - used_ < n) flush();
        return buffer_ + used_;
    }
    // The buffer now ends at END.
    void wrote_to(char* end) {
        used_ = std::size_t(end - buffer_);
        if (used_ >= kPiece) flush();
    }
    void put(char c) {
        buffer_[used_++] = c;  // below kPiece after every write
        if (used_ >= kPiece) flush();
    }

    ByteSink& sink_;
    std::size_t used_ = 0;
    char buffer_[kBuffer];
};

}  // namespace base::json
