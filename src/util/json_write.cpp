// One writer for both key orders, without recursion. Floats follow the shortest round-trip
// digits with decimal notation for exponents -5 < k <= 16 and "1e20" / "1.5e-7" beyond.
#include "util/json_write.hpp"

#include "util/utf8.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace util::json {
namespace {

// Writes a JSON value as text, pretty or compact, and formats its floats. Each write function
// makes a fresh Writer, whose run() alternates between start(), which writes a value or opens a
// container on open_, and a step that takes the next child of the innermost open container or
// closes it. The text gathers in out_; invalid UTF-8 or a type without a JSON form ends the run
// with an error and no text. write_string checks the whole string before it appends anything.
bool write_string(std::string& out, const std::string& s) {
    if (!is_valid_utf8(s)) return false;
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return true;
}

// Good for one run(), which moves the text out at its end. The value must stay alive and unchanged
// meanwhile, as open_ holds pointers and iterators into it.
template <typename J>
class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    // Without recursion: open containers wait on an explicit stack, so any depth can be written.
    Result<std::string> run(const J& root) {
        const J* next = &root;
        for (;;) {
            if (next && !start(*next)) return err(error_);
            // Cleared so that after a container closes, the loop goes on with its parent instead
            // of writing the last value again.
            next = nullptr;
            if (open_.empty()) return std::move(out_);
            Open& top = open_.back();
            if (top.it == top.value->cend()) {
                // The container is still on the stack, so its bracket is indented one level less
                // than its children: in {"a":1} the key gets two spaces and the brace none.
                newline(open_.size() - 1);
                out_ += top.value->is_object() ? '}' : ']';
                open_.pop_back();
                continue;
            }
            if (!top.first) out_ += ',';
            top.first = false;
            newline(open_.size());
            if (top.value->is_object()) {
                if (!write_string(out_, top.it.key())) {
                    error_ = "object key is not valid UTF-8";
                    return err(error_);
                }
                out_ += pretty_ ? ": " : ":";
            }
            next = &*top.it;
            // Advance before the child is started: start() may push to open_, which can move the
            // entries and leave top dangling.
            ++top.it;
        }
    }

private:
    struct Open {
        const J* value;
        typename J::const_iterator it;
        bool first;
    };

    void newline(std::size_t depth) {
        if (!pretty_) return;
        out_ += '\n';
        out_.append(depth * 2, ' ');
    }

    // Writes a scalar or an empty container whole; opens any other container.
    bool start(const J& v) {
        switch (v.type()) {
            case nlohmann::json::value_t::null: out_ += "null"; return true;
            case nlohmann::json::value_t::boolean: out_ += v.template get<bool>() ? "true" : "false"; return true;
            case nlohmann::json::value_t::number_integer: out_ += std::to_string(v.template get<std::int64_t>()); return true;
            case nlohmann::json::value_t::number_unsigned: out_ += std::to_string(v.template get<std::uint64_t>()); return true;
            case nlohmann::json::value_t::number_float: out_ += format_double(v.template get<double>()); return true;
            case nlohmann::json::value_t::string:
                if (!write_string(out_, v.template get_ref<const std::string&>())) {
                    error_ = "string is not valid UTF-8";
                    return false;
                }
                return true;
            case nlohmann::json::value_t::array:
            case nlohmann::json::value_t::object:
                // Empty containers never reach open_, so they stay on one line in the pretty form
                // too.
                if (v.empty()) {
                    out_ += v.is_object() ? "{}" : "[]";
                    return true;
                }
                out_ += v.is_object() ? '{' : '[';
                open_.push_back(Open{&v, v.cbegin(), true});
                return true;
            default:
                error_ = "value cannot be written as JSON";
                return false;
        }
    }

    bool pretty_;
    std::string out_;
    std::string error_;
    std::vector<Open> open_;
};

}  // namespace

std::string format_double(double v) {
    // JSON has no notation for NaN or infinities.
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);  // "-d.ddde+XX"
    std::string out;
    size_t i = 0;
    if (sci[0] == '-') {
        out += '-';
        i = 1;
    }
    size_t e = sci.find('e');
    std::string digits;
    for (size_t k = i; k < e; ++k)
        if (sci[k] != '.') digits += sci[k];
    int exp10 = std::stoi(sci.substr(e + 1));
    // For 123.45 the text is 1.2345e+02, which gives digits 12345, length 5, exp10 2, kk 3 and k
    // -2.
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;  // 10^(kk-1) <= |v| < 10^kk
    int k = kk - length;
    // Whole numbers: 1e15 has kk 16 and k 15 and is written 1000000000000000.0, while 1e16 has kk
    // 17 and takes the exponent form. The ".0" keeps the number a float when it is read back.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 12345 with kk 3 gives 123.45.
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.001 has kk -2, so two zeros go before its digit; 0.00001 has kk -4 and is the last
        // power of ten written this way.
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // With one digit before the point the exponent is kk - 1: 1.5e-7 has kk -6.
        out += std::to_string(kk - 1);
    }
    return out;
}

Result<std::string> write_pretty(const nlohmann::ordered_json& v) { return Writer<nlohmann::ordered_json>(true).run(v); }
Result<std::string> write_pretty(const nlohmann::json& v) { return Writer<nlohmann::json>(true).run(v); }
Result<std::string> write_compact(const nlohmann::ordered_json& v) { return Writer<nlohmann::ordered_json>(false).run(v); }
Result<std::string> write_compact(const nlohmann::json& v) { return Writer<nlohmann::json>(false).run(v); }

}  // namespace util::json
