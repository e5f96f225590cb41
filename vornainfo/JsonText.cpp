/*
 * Turns untrusted text into JSON string literals or terminal-safe text, and builds a JSON document
 * piece by piece in one string. Both text functions step through their input by the length
 * Utf8SequenceLength reports, where 0 marks a byte to replace. The writer keeps no stack of open
 * brackets: depth_, needComma_ and afterKey_ are enough, so the caller must pair each Begin with
 * its End and follow each Key with one value.
 */
#include "vornainfo/JsonText.h"

#include <cstdio>

namespace vorna {

namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes
// there do not form one (overlong forms and surrogates included).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t length;
    std::uint32_t min;
    std::uint32_t code;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, min = 0x80, code = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, min = 0x800, code = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, code = b0 & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        code = (code << 6) | (b & 0x3F);
    }
    // Bytes E2 82 AC give 2, then 0x82, then 0x20AC, which is at least 0x800, so the length is 3.
    // C0 80 gives 0, below its minimum of 0x80, and is refused as overlong.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < utf8.size()) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        std::size_t length = Utf8SequenceLength(utf8, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(utf8.substr(i, length));
            i += length;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string PrintableText(std::string_view utf8) {
    std::string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        std::size_t length = Utf8SequenceLength(utf8, i);
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7F))) {
            out += '?';
            ++i;
        } else {
            out.append(utf8.substr(i, length));
            i += length;
        }
    }
    return out;
}

void JsonWriter::NewLine() {
    if (!pretty_) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void JsonWriter::BeforeValue() {
    // A value after its key stays on the key's line, since Key already wrote the comma and the
    // line break. At depth 0 no break is written, so the text does not start with an empty line.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (needComma_) out_ += ',';
    if (depth_ > 0) NewLine();
}

JsonWriter& JsonWriter::Open(char bracket) {
    BeforeValue();
    out_ += bracket;
    ++depth_;
    needComma_ = false;
    return *this;
}

JsonWriter& JsonWriter::Close(char bracket) {
    // The depth drops first so that the closing bracket lines up with the line that opened it.
    --depth_;
    // needComma_ is still false when nothing was written since Open, so an empty container comes
    // out as {} or [] on one line.
    if (needComma_) NewLine();
    out_ += bracket;
    // The closed container is itself a finished value of its parent, so the next sibling needs a
    // comma.
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::BeginObject() { return Open('{'); }
JsonWriter& JsonWriter::EndObject() { return Close('}'); }
JsonWriter& JsonWriter::BeginArray() { return Open('['); }
JsonWriter& JsonWriter::EndArray() { return Close(']'); }

JsonWriter& JsonWriter::Key(std::string_view key) {
    BeforeValue();
    out_ += JsonString(key);
    out_ += pretty_ ? ": " : ":";
    afterKey_ = true;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view utf8) {
    BeforeValue();
    out_ += JsonString(utf8);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Number(std::uint64_t value) {
    BeforeValue();
    out_ += std::to_string(value);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Integer(std::int64_t value) {
    BeforeValue();
    out_ += std::to_string(value);
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    out_ += value ? "true" : "false";
    needComma_ = true;
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    out_ += "null";
    needComma_ = true;
    return *this;
}

}  // namespace vorna
