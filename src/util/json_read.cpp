// The strict reader on nlohmann's SAX interface: it builds the value itself so that it can count
// the nesting depth and see every repeated key.
#include "util/json_read.hpp"

#include <algorithm>
#include <utility>

namespace util::json {
namespace {

using nlohmann::json;

// Turns JSON text into a value through parser callbacks, and measures and reads such values.
// parse_strict runs a StrictSax over the text: scalars go straight to put(), while containers wait
// on stack_ from open() to close() and then go through put() into their parent, or become root_. A
// callback that returns false stops the parse with its reason in error_. result() then hands out
// either an error or the value with its repeated keys, and moves them out, so it serves one parse.
class StrictSax : public nlohmann::json_sax<json> {
public:
    explicit StrictSax(const StrictOptions& o) : options_(o) {}

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        Frame& f = stack_.back();
        // The earlier value is already in the frame when its key comes again, so contains() sees
        // it. Unless duplicates are refused, put() then overwrites that value; a key given three
        // times is reported twice.
        if (f.value.contains(k)) {
            if (options_.reject_duplicate_keys) return fail("duplicate key");
            DuplicateKey d{path(), k};
            duplicates_.push_back(std::move(d));
        }
        f.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // nlohmann's text quotes the bytes last read; keep only where and what.
        std::string what = ex.what();
        // Cuts from "; last read:" up to "; expected", or to the end when that part is absent: "x;
        // last read: 'q'; expected ']'" becomes "x; expected ']'".
        if (auto p = what.find("; last read:"); p != std::string::npos) {
            auto rest = what.find("; expected", p);
            what = what.substr(0, p) + (rest == std::string::npos ? "" : what.substr(rest));
        }
        if (what.size() > 0 && what[0] == '[') {
            if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
        }
        error_ = what + " (byte " + std::to_string(position) + ")";
        return false;
    }

    Result<Parsed> result(bool ok) {
        if (!ok) return err(error_.empty() ? "invalid JSON" : error_);
        return Parsed{std::move(root_), std::move(duplicates_)};
    }

private:
    struct Frame {
        json value;
        std::string key;
    };

    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }

    std::vector<std::string> path() const {
        std::vector<std::string> p;
        // The innermost frame is the object with the repeated key and is left out. An array's size
        // is the index of the element still being built: for the second k in
        // {"a":[0,{"k":1,"k":2}]} the path is "a", "1".
        for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
            const Frame& f = stack_[i];
            p.push_back(f.value.is_array() ? std::to_string(f.value.size()) : f.key);
        }
        return p;
    }

    bool put(json v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& f = stack_.back();
        if (f.value.is_array())
            f.value.push_back(std::move(v));
        else
            f.value[f.key] = std::move(v);
        return true;
    }

    bool open(json container) {
        // With max_depth 128 the 127th container still opens (126 + 1 < 128) and the 128th fails.
        if (stack_.size() + 1 >= options_.max_depth)
            return fail("nesting deeper than " + std::to_string(options_.max_depth - 1) + " levels");
        stack_.push_back(Frame{std::move(container), {}});
        return true;
    }

    bool close() {
        // The frame has to be popped before put() runs, or put() would store the value in its own
        // frame instead of the parent.
        json v = std::move(stack_.back().value);
        stack_.pop_back();
        return put(std::move(v));
    }

    // Held by reference, so the options must outlive the reader.
    const StrictOptions& options_;
    std::vector<Frame> stack_;
    json root_;
    std::vector<DuplicateKey> duplicates_;
    std::string error_;
};

}  // namespace

Result<Parsed> parse_strict(std::string_view text, const StrictOptions& options) {
    // nlohmann's lexer skips this mark by itself, so it has to be refused before the parse.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") return err("byte-order mark at byte 0");
    StrictSax sax(options);
    bool ok = false;
    try {
        // The two flags make trailing content an error and leave comments unaccepted.
        ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                             true, false);
    } catch (const std::exception& e) {
        return err(std::string("invalid JSON: ") + e.what());
    }
    return sax.result(ok);
}

std::size_t nesting_depth(const nlohmann::json& v) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&v, 0}};
    while (!pending.empty()) {
        // Copied, since pop_back() destroys the entry. For [[1]] the outer array at depth 0 gives
        // 1, the inner at depth 1 gives 2, and the scalar is skipped.
        auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

Result<bool> get_bool(const nlohmann::json& v) {
    if (!v.is_boolean()) return err(std::string("invalid type: ") + v.type_name() + ", expected a boolean");
    return v.get<bool>();
}

Result<std::string> get_string(const nlohmann::json& v) {
    if (!v.is_string()) return err(std::string("invalid type: ") + v.type_name() + ", expected a string");
    return v.get<std::string>();
}

}  // namespace util::json
