/*
 * Reads JSON text in one forward pass over index_, looking one byte ahead and reporting failures
 * as Error values with a line and column. read_content builds a buffered value by recursion,
 * limited by depth_, and read_tree converts that buffer into a value tree; skip_value checks and
 * passes over a value with its own stack instead. Where an error points depends on whether the
 * offending byte was already consumed, so the order of advancing index_ and building the error
 * matters throughout. parse_tree and parse_content read one value and then call end() to require
 * that nothing but whitespace follows.
 */
#include "protocol/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/utf8.hpp"

namespace quarrin::json {

namespace {

bool is_ws(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Returns the value of a digit in either case, or -1, which parse_hex4 relies on to detect a bad
// escape.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Found Number::found() const {
    switch (kind) {
        case Kind::Unsigned:
            return Found::of_u64(u);
        case Kind::Negative:
            return Found::of_i64(i);
        case Kind::Float:
            return Found::of_f64(f);
    }
    return Found::of_f64(f);
}

Position TextReader::position_of(std::size_t index) const {
    Position p{1, 0};
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index && k < text_.size(); ++k) {
        if (text_[k] == '\n') {
            ++p.line;
            line_start = k + 1;
        }
    }
    p.column = index - line_start;
    return p;
}

// For a byte that has already been consumed: index_ is just past it, so the column counts that
// byte.
Error TextReader::error(std::string_view text) const {
    return Error{std::string(text), position_of(index_)};
}

// For a byte that was looked at but not consumed: one is added so that the column matches what
// error() gives after consuming it. The minimum keeps the position at the end of the text when no
// byte is left.
Error TextReader::peek_error(std::string_view text) const {
    return Error{std::string(text), position_of(std::min(index_ + 1, text_.size()))};
}

// Fills in a position only where none is set, so an error that was placed deeper in the value
// keeps its more exact place.
Error TextReader::fix(Error e) const {
    if (!e.position) e.position = position_of(index_);
    return e;
}

// Leaves the returned byte unread; an empty result means the text has ended.
std::optional<unsigned char> TextReader::skip_ws() {
    while (index_ < text_.size() && is_ws(static_cast<unsigned char>(text_[index_])))
        ++index_;
    return peek();
}

std::expected<void, Error> TextReader::enter() {
    // The count must be at least 1 on entry. A count of 1 is refused, so a starting value of N
    // admits N-1 open levels. The refusal restores the count, so only a successful enter() is
    // paired with leave().
    if (--depth_ == 0) {
        ++depth_;
        return std::unexpected(peek_error(syntax::kRecursionLimit));
    }
    return {};
}

// The caller has consumed the first letter and passes the rest, such as "ull" for null. A wrong
// byte is consumed before the error is built, so the position falls on it. What follows the word
// is not checked here: in "nullx" the x is left for the next step to reject.
std::expected<void, Error> TextReader::parse_ident(std::string_view rest) {
    for (char want : rest) {
        auto c = peek();
        if (!c) return std::unexpected(error(syntax::kEofValue));
        ++index_;
        if (*c != static_cast<unsigned char>(want)) return std::unexpected(error(syntax::kExpectedIdent));
    }
    return {};
}

// Reads exactly four digits after the "u" of an escape, most significant first: "00e9" gives 0xE9.
std::expected<void, Error> TextReader::parse_hex4(std::uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        auto c = peek();
        if (!c) {
            index_ = text_.size();
            return std::unexpected(error(syntax::kEofString));
        }
        ++index_;
        int d = hex_digit(*c);
        if (d < 0) return std::unexpected(error(syntax::kUnexpectedEndOfHexEscape));
        out = out * 16 + static_cast<std::uint32_t>(d);
    }
    return {};
}

// Starts just after the opening quote and consumes the closing one. The output is cleared first,
// so a caller can reuse one buffer, but after a failure it may hold the part decoded so far.
std::expected<void, Error> TextReader::parse_string(std::string& out) {
    out.clear();
    while (true) {
        std::size_t start = index_;
        // Copy the run of plain bytes in one go.
        while (index_ < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            if (c < 0x80) {
                ++index_;
                continue;
            }
            // A length of 0 is taken as malformed UTF-8. Otherwise the whole sequence is stepped
            // over, so that the run copied below never ends inside a character.
            std::size_t n = base::utf8::sequence_length(text_, index_);
            if (n == 0) {
                ++index_;
                return std::unexpected(error(syntax::kInvalidCodePoint));
            }
            index_ += n;
        }
        // The run is copied before asking why it ended, because a quote, an escape and the end of
        // the text all need the bytes before them handled the same way.
        out.append(text_.substr(start, index_ - start));
        if (index_ >= text_.size()) return std::unexpected(error(syntax::kEofString));
        unsigned char c = static_cast<unsigned char>(text_[index_]);
        ++index_;
        if (c == '"') return {};
        // A raw control byte must be written as an escape in JSON. Past this check the byte can
        // only be a backslash.
        if (c < 0x20) return std::unexpected(error(syntax::kControlCharacter));
        // An escape.
        auto e = peek();
        if (!e) return std::unexpected(error(syntax::kEofString));
        ++index_;
        switch (*e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t n = 0;
                if (auto r = parse_hex4(n); !r) return r;
                // A trailing surrogate is valid only as the second half of a pair, which is read
                // further down, so one met first is an error.
                if (n >= 0xDC00 && n <= 0xDFFF) {
                    return std::unexpected(error(syntax::kLoneTrailingSurrogate));
                }
                if (n >= 0xD800 && n <= 0xDBFF) {
                    // An empty peek() also compares unequal to the backslash, so the end of the
                    // text enters this branch and is told apart inside, where it gets the
                    // end-of-string message. Any other byte is consumed first to put the position
                    // on it.
                    if (peek() != '\\') {
                        if (!peek()) return std::unexpected(error(syntax::kEofString));
                        ++index_;
                        return std::unexpected(error(syntax::kLoneLeadingSurrogate));
                    }
                    ++index_;
                    if (peek() != 'u') {
                        if (!peek()) return std::unexpected(error(syntax::kEofString));
                        ++index_;
                        return std::unexpected(error(syntax::kLoneLeadingSurrogate));
                    }
                    ++index_;
                    std::uint32_t n2 = 0;
                    if (auto r = parse_hex4(n2); !r) return r;
                    if (n2 < 0xDC00 || n2 > 0xDFFF) {
                        return std::unexpected(error(syntax::kLoneLeadingSurrogate));
                    }
                    n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
                }
                base::utf8::append(out, n);
                break;
            }
            default:
                return std::unexpected(error(syntax::kInvalidEscape));
        }
    }
}

// Expects index_ on the minus sign or the first digit. Whole numbers that fit become Unsigned or
// Negative; a fraction, an exponent or a magnitude too large for 64 bits makes a Float, so 1.0 and
// 1e2 are never whole numbers here.
std::expected<Number, Error> TextReader::parse_number() {
    std::size_t start = index_;
    bool negative = false;
    if (peek() == '-') {
        negative = true;
        ++index_;
    }
    auto c = peek();
    if (!c) return std::unexpected(error(syntax::kEofValue));
    ++index_;
    bool overflow = false;
    std::uint64_t mag = 0;
    if (*c == '0') {
        // JSON allows no leading zeros: "01" fails with the position on the 1, while "0" and "0.5"
        // go on.
        if (auto d = peek(); d && *d >= '0' && *d <= '9') {
            return std::unexpected(peek_error(syntax::kInvalidNumber));
        }
    } else if (*c >= '1' && *c <= '9') {
        mag = *c - '0';
        while (auto d = peek()) {
            if (*d < '0' || *d > '9') break;
            ++index_;
            unsigned digit = *d - '0';
            // Tests before multiplying, since the product itself could wrap. With mag
            // 1844674407370955161 a next digit of 5 just fits the 64-bit maximum and a 6 does not.
            // Once set, overflow stays set while the loop still consumes the remaining digits,
            // which the float conversion needs in its token.
            if (!overflow && (mag > (UINT64_MAX - digit) / 10)) overflow = true;
            if (!overflow) mag = mag * 10 + digit;
        }
    } else {
        return std::unexpected(error(syntax::kInvalidNumber));
    }
    bool is_float = overflow;
    if (peek() == '.') {
        is_float = true;
        ++index_;
        bool any = false;
        while (auto d = peek()) {
            if (*d < '0' || *d > '9') break;
            ++index_;
            any = true;
        }
        // At least one digit must follow the point. "1.x" is an invalid number, while "1." at the
        // end of the text is reported as an early end.
        if (!any) {
            if (peek()) return std::unexpected(peek_error(syntax::kInvalidNumber));
            return std::unexpected(peek_error(syntax::kEofValue));
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        ++index_;
        if (peek() == '+' || peek() == '-') ++index_;
        auto d = peek();
        if (!d) return std::unexpected(error(syntax::kEofValue));
        // Consumed before it is checked so that error() points at the offending byte. This first
        // exponent digit is required; the loop below takes further ones.
        ++index_;
        if (*d < '0' || *d > '9') return std::unexpected(error(syntax::kInvalidNumber));
        while (auto e = peek()) {
            if (*e < '0' || *e > '9') break;
            ++index_;
        }
    }
    Number n;
    if (!is_float) {
        if (!negative) {
            n.kind = Number::Kind::Unsigned;
            n.u = mag;
            return n;
        }
        // -0 and magnitudes below -2^63 are floating-point numbers.
        if (mag != 0 && mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            n.kind = Number::Kind::Negative;
            // The negation is done in unsigned arithmetic, where it wraps. A magnitude of 2^63
            // therefore becomes INT64_MIN, which negating a signed value could not produce without
            // overflow.
            n.i = static_cast<std::int64_t>(0 - mag);
            return n;
        }
    }
    n.kind = Number::Kind::Float;
    std::string_view token = text_.substr(start, index_ - start);
    double v = 0;
    // The token was checked above against JSON's grammar, so it never starts with a plus sign,
    // which from_chars would refuse. The conversion does not depend on the locale.
    auto res = std::from_chars(token.data(), token.data() + token.size(), v);
    // from_chars gives the same code for too large and too small and leaves v unchanged, so the
    // token is scanned again below.
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow is an error; underflow reads as zero. Tell them apart by
        // the decimal exponent of the first significant digit.
        long exp10 = 0;
        std::size_t k = negative ? 1 : 0;
        long int_digits = 0;
        bool seen_nonzero = false;
        long lead_zero_frac = 0;
        for (; k < token.size() && token[k] >= '0' && token[k] <= '9'; ++k) {
            if (token[k] != '0') seen_nonzero = true;
            if (seen_nonzero) ++int_digits;
        }
        if (k < token.size() && token[k] == '.') {
            for (++k; k < token.size() && token[k] >= '0' && token[k] <= '9'; ++k) {
                // Zeros after the point count only while no significant digit has been seen, in
                // the integer part or the fraction; later zeros do not change the number's scale.
                if (!seen_nonzero) {
                    if (token[k] == '0') {
                        ++lead_zero_frac;
                    } else {
                        seen_nonzero = true;
                    }
                }
            }
        }
        if (k < token.size() && (token[k] == 'e' || token[k] == 'E')) {
            // The exponent may have any number of digits: it saturates far
            // beyond what a double holds, so the sum below cannot overflow.
            constexpr long kSaturated = 1L << 40;
            ++k;
            const bool minus = k < token.size() && token[k] == '-';
            if (k < token.size() && (token[k] == '+' || token[k] == '-')) ++k;
            long e = 0;
            for (; k < token.size(); ++k)
                e = std::min(kSaturated, e * 10 + (token[k] - '0'));
            exp10 = minus ? -e : e;
        }
        // A positive sum means the number was too large. "1e400" gives 1 + 400 = 401 and fails;
        // "0.0001e500" gives -3 + 500 = 497 and fails too; "123e-400" gives 3 - 400 = -397 and
        // reads as zero.
        long magnitude = (int_digits > 0 ? int_digits : -lead_zero_frac) + exp10;
        if (magnitude > 0) return std::unexpected(error(syntax::kNumberOutOfRange));
        // Underflow keeps the sign, so a tiny negative number reads as -0.0.
        v = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || std::isinf(v)) {
        return std::unexpected(error(syntax::kNumberOutOfRange));
    }
    n.f = v;
    return n;
}

// Strings and numbers go through the same parsers as in a real read, so a malformed string or an
// out-of-range number fails even in a value nobody wants. The outer loop reads one scalar or
// opening bracket per turn; the inner loop closes finished containers and moves to the next value.
// depth_ is not used.
std::expected<void, Error> TextReader::skip_value() {
    // An explicit stack of open brackets: a value nested however deeply is
    // passed over without recursion.
    std::vector<char> open;
    std::string scratch;
    while (true) {
        auto c = skip_ws();
        if (!c) return std::unexpected(peek_error(syntax::kEofValue));
        bool opened = false;
        switch (*c) {
            case 'n':
                ++index_;
                if (auto r = parse_ident("ull"); !r) return r;
                break;
            case 't':
                ++index_;
                if (auto r = parse_ident("rue"); !r) return r;
                break;
            case 'f':
                ++index_;
                if (auto r = parse_ident("alse"); !r) return r;
                break;
            case '"':
                ++index_;
                if (auto r = parse_string(scratch); !r) return r;
                break;
            case '[':
            case '{':
                ++index_;
                open.push_back(static_cast<char>(*c));
                opened = true;
                break;
            default:
                if (*c == '-' || (*c >= '0' && *c <= '9')) {
                    if (auto r = parse_number(); !r) return std::unexpected(r.error());
                    break;
                }
                return std::unexpected(peek_error(syntax::kExpectedValue));
        }
        // True only right after an opening bracket, when the next item needs no comma before it.
        bool first = opened;
        // Close what ends here, then find where the next value starts.
        while (true) {
            // Nothing is open, so the value just read was the outermost one. Whitespace after it
            // is left unread.
            if (open.empty()) return {};
            char frame = open.back();
            auto d = skip_ws();
            if (!d) {
                return std::unexpected(peek_error(frame == '[' ? syntax::kEofList : syntax::kEofObject));
            }
            char close = frame == '[' ? ']' : '}';
            if (*d == static_cast<unsigned char>(close)) {
                ++index_;
                open.pop_back();
                // The container just closed is itself a finished value of the one around it, so a
                // comma or a close must come next. In "[[],1]" the inner close clears the flag,
                // and the comma before 1 is then required of the outer list.
                first = false;
                continue;
            }
            if (!first) {
                if (*d != ',') {
                    return std::unexpected(
                        peek_error(frame == '[' ? syntax::kExpectedListCommaOrEnd : syntax::kExpectedObjectCommaOrEnd));
                }
                ++index_;
                auto e = skip_ws();
                if (e == static_cast<unsigned char>(close)) {
                    return std::unexpected(peek_error(syntax::kTrailingComma));
                }
            }
            // The key and its colon are consumed here, so the outer loop only ever meets the start
            // of a value.
            if (frame == '{') {
                auto k = skip_ws();
                if (!k) return std::unexpected(peek_error(syntax::kEofObject));
                if (*k != '"') return std::unexpected(peek_error(syntax::kKeyMustBeString));
                ++index_;
                if (auto r = parse_string(scratch); !r) return r;
                if (auto r = object_colon(); !r) return r;
            }
            break;
        }
    }
}

// Consumes exactly one value and the whitespace before it. On failure index_ may stand anywhere
// inside the value, so reading should not go on from there.
std::expected<Content, Error> TextReader::read_content() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::kEofValue));
    switch (*c) {
        case 'n':
            ++index_;
            if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
            return Content{Null{}};
        case 't':
            ++index_;
            if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
            return Content{true};
        case 'f':
            ++index_;
            if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
            return Content{false};
        case '"': {
            ++index_;
            std::string s;
            if (auto r = parse_string(s); !r) return std::unexpected(r.error());
            return Content{std::move(s)};
        }
        case '[': {
            // Called before the bracket is consumed, so that a depth error points at the bracket.
            if (auto r = enter(); !r) return std::unexpected(r.error());
            ++index_;
            ContentSeq seq;
            // Holds success until something fails. Faults in the loop are stored here instead of
            // returned, so that every way out of it passes leave() and the depth count stays
            // balanced.
            std::expected<void, Error> failure;
            bool first = true;
            while (true) {
                auto d = skip_ws();
                if (!d) {
                    failure = std::unexpected(peek_error(syntax::kEofList));
                    break;
                }
                if (*d == ']') break;
                if (!first) {
                    if (*d != ',') {
                        failure = std::unexpected(peek_error(syntax::kExpectedListCommaOrEnd));
                        break;
                    }
                    ++index_;
                    // Only a close is caught here. If the text ends after the comma, read_content
                    // below reports the missing value.
                    if (skip_ws() == ']') {
                        failure = std::unexpected(peek_error(syntax::kTrailingComma));
                        break;
                    }
                }
                first = false;
                auto v = read_content();
                if (!v) {
                    failure = std::unexpected(v.error());
                    break;
                }
                seq.push_back(std::move(*v));
            }
            leave();
            // On success the loop stopped in front of the bracket and this call consumes it. After
            // a fault its result is ignored, because the stored failure is returned first and
            // already has its position.
            auto closed = end_seq();
            if (!failure) return std::unexpected(fix(failure.error()));
            if (!closed) return std::unexpected(closed.error());
            return Content{std::move(seq)};
        }
        case '{': {
            if (auto r = enter(); !r) return std::unexpected(r.error());
            ++index_;
            ContentMap map;
            std::expected<void, Error> failure;
            bool first = true;
            while (true) {
                auto d = skip_ws();
                if (!d) {
                    failure = std::unexpected(peek_error(syntax::kEofObject));
                    break;
                }
                if (*d == '}') break;
                if (!first) {
                    if (*d != ',') {
                        failure = std::unexpected(peek_error(syntax::kExpectedObjectCommaOrEnd));
                        break;
                    }
                    ++index_;
                    // Reads the byte again after the comma, because the checks below are about the
                    // key and not the comma.
                    d = skip_ws();
                    if (d == '}') {
                        failure = std::unexpected(peek_error(syntax::kTrailingComma));
                        break;
                    }
                }
                first = false;
                // True only when the text ends after a comma, as in {"a":1, because an end before
                // that was caught at the top of the loop.
                if (!d) {
                    failure = std::unexpected(peek_error(syntax::kEofValue));
                    break;
                }
                if (*d != '"') {
                    failure = std::unexpected(peek_error(syntax::kKeyMustBeString));
                    break;
                }
                ++index_;
                std::string key;
                if (auto r = parse_string(key); !r) {
                    failure = r;
                    break;
                }
                if (auto r = object_colon(); !r) {
                    failure = r;
                    break;
                }
                auto v = read_content();
                if (!v) {
                    failure = std::unexpected(v.error());
                    break;
                }
                // Members are appended in text order with no search for an earlier equal key, so
                // duplicates remain visible in the buffered form.
                map.emplace_back(std::move(key), std::move(*v));
            }
            leave();
            auto closed = end_map();
            if (!failure) return std::unexpected(fix(failure.error()));
            if (!closed) return std::unexpected(closed.error());
            return Content{std::move(map)};
        }
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                auto n = parse_number();
                if (!n) return std::unexpected(n.error());
                switch (n->kind) {
                    case Number::Kind::Unsigned:
                        return Content{n->u};
                    case Number::Kind::Negative:
                        return Content{n->i};
                    case Number::Kind::Float:
                        return Content{n->f};
                }
            }
            return std::unexpected(peek_error(syntax::kExpectedValue));
    }
}

namespace {

// Empties the buffer as it goes by moving strings and children out. The recursion goes as deep as
// the buffered value, whose nesting read_content has already limited.
Value content_to_tree(Content&& c) {
    return std::visit(
        [](auto&& x) -> Value {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ContentSeq>) {
                Array arr;
                arr.reserve(x.size());
                for (auto& e : x)
                    arr.push_back(content_to_tree(std::move(e)));
                return arr;
            } else if constexpr (std::is_same_v<T, ContentMap>) {
                // Assigning over an existing key means the last duplicate wins: {"a":1,"a":2}
                // gives a tree with a = 2.
                Object obj;
                for (auto& [k, e] : x)
                    obj.insert_or_assign(std::move(k), content_to_tree(std::move(e)));
                return obj;
            } else {
                return Value(std::move(x));
            }
        },
        static_cast<Content::variant&&>(c));
}

}  // namespace

// Going through the buffered form gives both kinds of result the same syntax rules, depth limit
// and messages.
std::expected<Value, Error> TextReader::read_tree() {
    auto c = read_content();
    if (!c) return std::unexpected(c.error());
    return content_to_tree(std::move(*c));
}

// Describes the next value for a message. Scalars are consumed, but an opening bracket is left
// unread, so a position added afterwards falls at the end of a scalar or just before a container.
// A string result is a view into scratch, which must outlive the Found and stay unchanged.
std::expected<Found, Error> TextReader::take_found(std::string& scratch) {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::kEofValue));
    switch (*c) {
        case 'n':
            ++index_;
            if (auto r = parse_ident("ull"); !r) return std::unexpected(r.error());
            return Found::null();
        case 't':
            ++index_;
            if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
            return Found::of_bool(true);
        case 'f':
            ++index_;
            if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
            return Found::of_bool(false);
        case '"':
            ++index_;
            if (auto r = parse_string(scratch); !r) return std::unexpected(r.error());
            return Found::of_string(scratch);
        case '[':
            return Found::sequence();
        case '{':
            return Found::map();
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                auto n = parse_number();
                if (!n) return std::unexpected(n.error());
                return n->found();
            }
            return std::unexpected(peek_error(syntax::kExpectedValue));
    }
}

Error TextReader::invalid_type_here(std::string_view expected) {
    std::string scratch;
    auto found = take_found(scratch);
    // A syntax fault inside the value takes precedence over the complaint about its type.
    if (!found) return found.error();
    return fix(invalid_type(*found, expected));
}

// Expects index_ after the last member that was read. A comma here is reported as trailing without
// looking at what follows it.
std::expected<void, Error> TextReader::end_map() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::kEofObject));
    if (*c == '}') {
        ++index_;
        return {};
    }
    if (*c == ',') return std::unexpected(peek_error(syntax::kTrailingComma));
    return std::unexpected(peek_error(syntax::kTrailingCharacters));
}

std::expected<void, Error> TextReader::end_seq() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::kEofList));
    if (*c == ']') {
        ++index_;
        return {};
    }
    if (*c == ',') {
        ++index_;
        // A comma directly before the close is a trailing comma. Otherwise the list goes on past
        // what the caller read: with one element taken from "[1,2]" the error is trailing
        // characters, placed on the 2.
        if (skip_ws() == ']') return std::unexpected(peek_error(syntax::kTrailingComma));
    }
    return std::unexpected(peek_error(syntax::kTrailingCharacters));
}

// Accepts whitespace before the colon and leaves any after it for the value's reader to skip.
std::expected<void, Error> TextReader::object_colon() {
    auto c = skip_ws();
    if (!c) return std::unexpected(peek_error(syntax::kEofObject));
    if (*c != ':') return std::unexpected(peek_error(syntax::kExpectedColon));
    ++index_;
    return {};
}

std::expected<void, Error> TextReader::end() {
    if (skip_ws()) return std::unexpected(peek_error(syntax::kTrailingCharacters));
    return {};
}

std::expected<Value, Error> parse_tree(std::string_view text) {
    TextReader r(text);
    auto v = r.read_tree();
    if (!v) return v;
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return v;
}

std::expected<Content, Error> parse_content(std::string_view text) {
    TextReader r(text);
    auto v = r.read_content();
    if (!v) return v;
    if (auto e = r.end(); !e) return std::unexpected(e.error());
    return v;
}

}  // namespace quarrin::json
