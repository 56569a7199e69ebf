/*
 * Turns values into JSON text appended to a caller's string. Each value passes through
 * before_value(), which places the comma and line break that the enclosing container needs, while
 * key() does the same for object members and leaves a flag so that the member's value follows on
 * the same line. A stack of frames remembers whether each open container has had an element yet.
 * The tree writers walk a Value or Content recursively and drive the same Writer calls a direct
 * user would.
 */
#include "protocol/json/writer.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quarrin::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip digits and decimal exponent, laid out the way the
// record texts expect: plain notation within a range, else d.ddde±x.
template <typename F>
std::string format_float(F v, int max_plain, int min_plain) {
    // Zero has no leading digit to scale by, so it is settled here, with its sign kept.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same F, so a
    // float must not be widened to double before this. The value has to be finite, since the
    // parsing below relies on an exponent being there.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    // atoi accepts the plus sign and leading zero of an exponent such as "+03", giving 3.
    int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
    int len = static_cast<int>(digits.size());
    int kk = exp + 1;  // 10^(kk-1) <= |v| < 10^kk
    // Whole numbers: 1500 has digits "15" and kk 4, so two zeros are appended, giving "1500.0".
    if (len <= kk && kk <= max_plain) {
        out += digits;
        out.append(kk - len, '0');
        out += ".0";
    } else if (0 < kk && kk <= max_plain) {
        out += digits.substr(0, kk);
        out += '.';
        out += digits.substr(kk);
    } else if (min_plain < kk && kk <= 0) {
        out += "0.";
        out.append(-kk, '0');
        out += digits;
    } else if (len == 1) {
        out += digits;
        out += 'e';
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // A length of 0 marks a byte that starts no valid sequence. Only that one byte is
            // replaced, and reading resumes at the next, so a run of bad bytes can give several
            // U+FFFD.
            std::size_t n = base::utf8::sequence_length(s, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

std::string format_f32(float v) {
    return format_float(v, 13, -6);
}
std::string format_f64(double v) {
    return format_float(v, 16, -5);
}
std::string format_plain(double v) {
    // With these limits one of the three plain layouts takes every finite value, and the exponent
    // branches are never reached.
    return format_float(v, std::numeric_limits<int>::max(), std::numeric_limits<int>::min());
}

void Writer::before_value() {
    // key() has already written the separator and marked the frame, so a member's value only
    // clears the flag.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // Top-level values get no separator; a caller writing several puts its own between them.
    if (stack_.empty()) return;
    Frame& f = stack_.back();
    if (f.has_elements) out_ += ',';
    if (layout_ == Layout::Indented) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    }
    f.has_elements = true;
}

void Writer::begin_object() {
    before_value();
    out_ += '{';
    stack_.push_back({false, true});
    ++level_;
}

void Writer::key(std::string_view k) {
    // Needs an open object, as the frame on top of the stack is used unchecked.
    Frame& f = stack_.back();
    if (f.has_elements) out_ += ',';
    if (layout_ == Layout::Indented) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    }
    f.has_elements = true;
    write_string(out_, k);
    out_ += layout_ == Layout::Indented ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    end_container('}');
}

void Writer::begin_array() {
    before_value();
    out_ += '[';
    stack_.push_back({false, false});
    ++level_;
}

void Writer::end_array() {
    end_container(']');
}

void Writer::end_container(char close) {
    // Lowered before indenting, so the closing bracket lines up with the line that opened the
    // container. An empty container skips the break and closes as "{}" or "[]".
    --level_;
    if (layout_ == Layout::Indented && stack_.back().has_elements) {
        out_ += '\n';
        out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    }
    stack_.pop_back();
    out_ += close;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::f32(float v) {
    before_value();
    // JSON has no spelling for NaN or infinity. Formatting at float width keeps 0.1f as "0.1"
    // instead of the longer digits of its double value.
    out_ += std::isfinite(v) ? format_f32(v) : "null";
}

void Writer::f64(double v) {
    before_value();
    out_ += std::isfinite(v) ? format_f64(v) : "null";
}

void Writer::string(std::string_view s) {
    before_value();
    write_string(out_, s);
}

void Writer::raw(std::string_view json) {
    // Only the separator is handled here; the text goes in unescaped and keeps its own line
    // layout, even in an indented document.
    before_value();
    out_ += json;
}

namespace {

// Seq and Map can't be deduced from the arguments, so each recursive call names them again.
// Members are written in the container's own order: sorted by key for Object, as stored and with
// repeats for ContentMap.
template <typename V, typename Seq, typename Map>
void write_any(Writer& w, const V& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>) {
                w.null();
            } else if constexpr (std::is_same_v<T, bool>) {
                w.boolean(x);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                w.u64(x);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                w.i64(x);
            } else if constexpr (std::is_same_v<T, double>) {
                w.f64(x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                w.string(x);
            } else if constexpr (std::is_same_v<T, Seq>) {
                w.begin_array();
                for (const auto& e : x)
                    write_any<V, Seq, Map>(w, e);
                w.end_array();
            } else {
                w.begin_object();
                for (const auto& [k, e] : x) {
                    w.key(k);
                    write_any<V, Seq, Map>(w, e);
                }
                w.end_object();
            }
        },
        static_cast<const typename V::variant&>(v));
}

}  // namespace

void write_value(Writer& w, const Value& v) {
    write_any<Value, Array, Object>(w, v);
}
void write_value(Writer& w, const Content& v) {
    write_any<Content, ContentSeq, ContentMap>(w, v);
}

void write_compact(std::string& out, const Value& v) {
    Writer w(out, Layout::Compact);
    write_value(w, v);
}

void write_indented(std::string& out, const Value& v) {
    Writer w(out, Layout::Indented);
    write_value(w, v);
}

}  // namespace quarrin::json
