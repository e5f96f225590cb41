// A small JSON writer for vornainfo's --json output.
//
// Names read from debug data are UTF-8 text that came out of a linker's MAP
// file, or out of a damaged module; neither is trusted to be well formed.
// Strings are therefore escaped byte-exactly: quotes, backslashes and control
// characters get their escapes, valid UTF-8 passes through, and every byte
// that is not part of a valid UTF-8 sequence becomes U+FFFD, so the output is
// always valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

// The JSON string literal for the text, quotes included.
std::string JsonString(std::string_view utf8);

// The text with control characters and invalid UTF-8 replaced by "?", safe to
// print on a terminal line.
std::string PrintableText(std::string_view utf8);

// Builds one JSON value with correct commas; keys and strings escaped.
class JsonWriter {
public:
    explicit JsonWriter(bool pretty = true) : pretty_(pretty) {}

    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view utf8);
    JsonWriter& Number(std::uint64_t value);
    JsonWriter& Integer(std::int64_t value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();

    // A value that may be absent: an object whose members `fill` writes, or
    // null when `present` is false.
    template <typename Fill>
    JsonWriter& ObjectOrNull(bool present, Fill&& fill) {
        if (!present) return Null();
        BeginObject();
        fill();
        return EndObject();
    }

    const std::string& Text() const { return out_; }

private:
    JsonWriter& Open(char bracket);
    JsonWriter& Close(char bracket);
    void BeforeValue();
    void NewLine();

    std::string out_;
    bool pretty_;
    int depth_ = 0;
    bool needComma_ = false;
    bool afterKey_ = false;
};

}  // namespace vorna
