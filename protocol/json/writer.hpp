// The compact and the indented JSON writers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json/value.hpp"

namespace quarrin::json {

enum class Layout { Compact, Indented };

// Appends JSON text to a byte buffer. Objects and arrays are opened and
// closed explicitly; separators, line breaks and indentation follow from the
// layout. Writing cannot fail.
class Writer {
public:
    // level: the nesting level of the line the first value starts on.
    explicit Writer(std::string& out, Layout layout = Layout::Compact, int level = 0)
        : out_(out), layout_(layout), level_(level) {}

    Layout layout() const { return layout_; }

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    void null();
    void boolean(bool v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    // Not finite: null.
    void f32(float v);
    void f64(double v);
    void string(std::string_view s);
    // Text that is already JSON, spliced in as one value.
    void raw(std::string_view json);

private:
    void before_value();
    // The closing line break and indentation, then `close`.
    void end_container(char close);

    struct Frame {
        bool has_elements = false;
        bool is_object = false;
    };
    std::string& out_;
    Layout layout_;
    int level_;
    std::vector<Frame> stack_;
    bool after_key_ = false;
};

// Quoted JSON string with the fixed escapes; bytes that are not UTF-8 are
// written as U+FFFD so that every text written can be read back.
void write_string(std::string& out, std::string_view s);
// The shortest text that reads back as the same 32-bit (64-bit) value.
std::string format_f32(float v);
std::string format_f64(double v);
// The same digits in plain decimal notation, never with an exponent.
std::string format_plain(double v);

void write_value(Writer& w, const Value& v);
void write_value(Writer& w, const Content& v);
void write_compact(std::string& out, const Value& v);
void write_indented(std::string& out, const Value& v);

}  // namespace quarrin::json
