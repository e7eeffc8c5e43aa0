/*
 * Expands a printf format into a fixed buffer without using the heap. FormatArgs copies literal
 * stretches, parses each conversion and checks it against the kind of the next argument. Numbers
 * go through snprintf with a rebuilt specification, while text is written directly, with control
 * characters escaped. Everything passes through one Sink, which cuts the output at the buffer's
 * end but goes on counting, so the result can tell the caller how much was needed.
 */
#include "common/LogFormat.h"

#include <cstdio>
#include <cstring>

#include "platform/Text.h"

namespace logfmt {
namespace {

class Sink {
public:
    Sink(char* out, size_t capacity) : out_(out), capacity_(capacity) {}

    void Put(const char* text, size_t length) {
        // One byte stays reserved for the terminator: with capacity 8 and 5 bytes used, room is 8
        // - 1 - 5 = 2. A capacity of 0 never gets here.
        if (used_ + 1 < capacity_) {
            size_t room = capacity_ - 1 - used_;
            std::memcpy(out_ + used_, text, length < room ? length : room);
        }
        // Adds the full length even when the text was cut. That also keeps later, shorter pieces
        // from being written behind a cut.
        used_ += length;
    }
    // Text taken from an argument: control characters (C0) are written as escapes, so that no
    // argument can end a log line or start a new one.
    void PutEscaped(const char* text, size_t length) {
        static const char* kHex = "0123456789ABCDEF";
        // Start of the clean stretch not yet written. "a<newline>b" goes out as three pieces: "a",
        // the two-character escape, "b".
        size_t run = 0;
        for (size_t k = 0; k < length; ++k) {
            // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as control
            // characters.
            unsigned char c = static_cast<unsigned char>(text[k]);
            if (c >= 0x20) continue;
            Put(text + run, k - run);
            run = k + 1;
            if (c == '\n') {
                Put("\\n", 2);
            } else if (c == '\r') {
                Put("\\r", 2);
            } else if (c == '\t') {
                Put("\\t", 2);
            } else {
                // Two hex digits, high half first: byte 0x1B becomes \x1B.
                const char escape[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
                Put(escape, 4);
            }
        }
        Put(text + run, length - run);
    }
    void PutPadded(const char* text, size_t length, int width, bool left) {
        // Measured before escaping, so a tab counts as one column although two characters are
        // written for it.
        size_t pad = width > 0 && static_cast<size_t>(width) > length ? width - length : 0;
        if (!left) PutRepeated(' ', pad);
        PutEscaped(text, length);
        if (left) PutRepeated(' ', pad);
    }
    void PutRepeated(char c, size_t n) {
        for (size_t k = 0; k < n; ++k) Put(&c, 1);
    }
    int Finish() {
        // After a cut used_ is beyond the buffer, and the terminator goes into the last byte
        // instead.
        if (capacity_ > 0) out_[used_ < capacity_ ? used_ : capacity_ - 1] = '\0';
        return static_cast<int>(used_);
    }

private:
    char* out_;
    size_t capacity_;
    size_t used_ = 0;
};

}  // namespace

int FormatArgs(char* out, size_t capacity, const char* format, const Arg* args, size_t count) {
    Sink sink(out, capacity);
    size_t next = 0;
    const char* p = format;
    while (*p) {
        const char* start = p;
        while (*p && *p != '%') ++p;
        // Literal text is not escaped: a newline in the format itself really ends the line.
        sink.Put(start, p - start);
        if (!*p) break;
        const char* specStart = p++;
        if (*p == '%') {
            sink.Put("%", 1);
            ++p;
            continue;
        }
        // flags, width, precision: kept for snprintf, except that "*" is not supported.
        bool left = false;
        while (*p && std::strchr("-+ #0", *p)) left |= (*p++ == '-');
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        // -1 means no precision was given; a bare "." means 0, as in printf.
        int precision = -1;
        if (*p == '.') {
            ++p;
            precision = 0;
            while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
        }
        // The specification is copied only up to here, which drops the caller's length modifiers:
        // of "%08lx" the part "%08" is kept.
        const char* flagsEnd = p;
        while (*p && std::strchr("hlLqjzt", *p)) ++p;  // length modifiers: the argument's own type rules
        char conv = *p;
        // The format ended inside a conversion, or the arguments ran out. As at the other failures
        // below, the text so far is terminated and the result is -1. Surplus arguments are
        // ignored.
        if (!conv || next >= count) return sink.Finish(), -1;
        ++p;
        const Arg& arg = args[next++];

        char spec[32];
        size_t flagsLength = flagsEnd - specStart;
        // Leaves 4 bytes for the longest ending added below: "ll", the conversion letter and the
        // terminator.
        if (flagsLength > sizeof spec - 4) return sink.Finish(), -1;
        std::memcpy(spec, specStart, flagsLength);
        char piece[512];
        int n = -1;
        switch (conv) {
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'c': {
                if (arg.kind != Arg::Kind::Signed && arg.kind != Arg::Kind::Unsigned)
                    return sink.Finish(), -1;
                if (conv == 'c') {
                    std::memcpy(spec + flagsLength, "c", 2);
                    n = std::snprintf(piece, sizeof piece, spec, static_cast<int>(arg.i));
                } else {
                    // Arg widens every integer to 64 bits, so the modifier is always "ll",
                    // whatever the format said.
                    spec[flagsLength] = 'l';
                    spec[flagsLength + 1] = 'l';
                    spec[flagsLength + 2] = conv;
                    spec[flagsLength + 3] = '\0';
                    bool isSigned = conv == 'd' || conv == 'i';
                    // A signed value printed unsigned keeps its 32-bit pattern when it fits 32 bits,
                    // as printf of an int with %lu or %x does.
                    if (isSigned) {
                        long long v = arg.kind == Arg::Kind::Signed ? arg.i : static_cast<long long>(arg.u);
                        n = std::snprintf(piece, sizeof piece, spec, v);
                    } else {
                        unsigned long long v = arg.u;
                        // An int of -1 with "%x" prints ffffffff; without this step it would print
                        // sixteen f's. Values below INT32_MIN keep all 64 bits.
                        if (arg.kind == Arg::Kind::Signed && arg.i < 0 && arg.i >= INT32_MIN)
                            v = static_cast<uint32_t>(arg.i);
                        n = std::snprintf(piece, sizeof piece, spec, v);
                    }
                }
                break;
            }
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G': {
                // Integers are accepted here and converted; passing their bits to snprintf as a
                // double would print nonsense.
                double v;
                if (arg.kind == Arg::Kind::Double)
                    v = arg.d;
                else if (arg.kind == Arg::Kind::Signed)
                    v = static_cast<double>(arg.i);
                else if (arg.kind == Arg::Kind::Unsigned)
                    v = static_cast<double>(arg.u);
                else
                    return sink.Finish(), -1;
                spec[flagsLength] = conv;
                spec[flagsLength + 1] = '\0';
                n = std::snprintf(piece, sizeof piece, spec, v);
                break;
            }
            case 'p': {
                n = std::snprintf(piece, sizeof piece, "%p", arg.p);
                break;
            }
            case 's':
            case 'S': {
                // The argument's kind chooses the path, not the letter, so "%s" and "%S" both take
                // either text. snprintf is bypassed because string views need not be terminated
                // and the text may be longer than piece.
                if (arg.kind == Arg::Kind::Narrow) {
                    const char* text = arg.p ? static_cast<const char*>(arg.p) : "(null)";
                    size_t length = arg.p ? arg.length : 6;
                    // Precision only shortens: "%.3s" with "abcdef" writes "abc".
                    if (precision >= 0 && static_cast<size_t>(precision) < length) length = precision;
                    sink.PutPadded(text, length, width, left);
                } else if (arg.kind == Arg::Kind::Wide) {
                    if (!arg.p) {
                        sink.PutPadded("(null)", 6, width, left);
                        continue;
                    }
                    // Converted in slices so that long texts need no heap.
                    std::u16string_view text(static_cast<const char16_t*>(arg.p), arg.length);
                    if (precision >= 0 && static_cast<size_t>(precision) < text.size())
                        text = text.substr(0, precision);
                    // Width and precision count UTF-16 units here, not the UTF-8 bytes written.
                    size_t pad =
                        width > 0 && static_cast<size_t>(width) > text.size() ? width - text.size() : 0;
                    if (!left) sink.PutRepeated(' ', pad);
                    while (!text.empty()) {
                        // A UTF-16 unit needs at most 3 bytes in UTF-8, so 120 units give at most
                        // 360 bytes and fit in piece.
                        size_t slice = text.size() < 120 ? text.size() : 120;
                        // Keep surrogate pairs together.
                        if (slice < text.size() && text[slice - 1] >= 0xD800 && text[slice - 1] <= 0xDBFF)
                            --slice;
                        size_t written = platform::Utf16ToUtf8(text.substr(0, slice), piece, sizeof piece);
                        sink.PutEscaped(piece, written);
                        text.remove_prefix(slice);
                    }
                    if (left) sink.PutRepeated(' ', pad);
                } else {
                    return sink.Finish(), -1;
                }
                // Text is already in the sink, so the snprintf result check below must be skipped.
                continue;
            }
            default:
                return sink.Finish(), -1;
        }
        if (n < 0) return sink.Finish(), -1;
        // snprintf returns the uncut length; for "%600d" that is 600, and copying that many bytes
        // would read past piece.
        sink.Put(piece, static_cast<size_t>(n) < sizeof piece ? n : sizeof piece - 1);
    }
    return sink.Finish();
}

}  // namespace logfmt
