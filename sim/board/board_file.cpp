// SPDX-License-Identifier: Apache-2.0
// Board files: JSON that describes a board for programs that cannot call the
// C++ API. Every error names the file, the line and the field.
//
// {
//   "hardware": [
//     { "hardware_name": "SimCable", "port_name": "sim-0", "server_name": "localhost",
//       "devices": [
//         { "device_id": "0x10001ffd", "device_name": "SIMDEV",
//           "nodes": [ { "kind": "generic", "node_id": 0, "type": 9, ... } ] } ] } ] }
//
// A name that is absent or null is served as NULL. A node takes its node_info
// from "node_info", or from "instance" (0), "manufacturer" (110), "type" (the
// kind's default) and "version" (the kind's default); "node_id" defaults to
// the node's position. Every other field of a node belongs to its model.
// A device's "ir_length" (2 to 32) is the bits of its TAP's instruction
// register: by default 10 for a device with nodes, 8 without. The first
// device of a chain is nearest TDI.
// A hardware entry may have a cable (vyk_sim/cable.hpp): "cable": "usb-hs",
// "usb-fs" or { "tck_hz": N, "latency_us": N }, and "pace": true beside it.
// A hardware entry's chain is simulated unless "chain" names a remote_bitbang
// target to drive instead: "chain": { "remote_bitbang": "unix:PATH" }, with
// "timeout_ms" (1 to 600000, default 5000) beside it, the longest the target
// may make no progress. Its devices and nodes are listed as for a simulated
// chain (the IDCODEs and IR lengths are checked against the target when the
// server attaches it; the node models are never scanned).
// An optional top-level "faults" list makes server calls fail:
//   "faults": [ { "op": "kji_access_dr", "call": 3, "code": 90 },
//               { "op": "kji_lock", "next": 2, "code": 207 } ]
//
// A file may hold up to max_board_bytes and nest up to max_board_depth
// levels (a board itself uses 8: top, hardware, entry, devices, device,
// nodes, node, a node's list of bytes); a list holds up to max_entries
// objects or lists. All three are checked as the text is read, so that a
// hostile file is refused before it costs memory.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "vyk_sim/board.hpp"

namespace vyk_sim {
namespace {

using json = nlohmann::json;

constexpr size_t max_board_bytes = size_t(4) << 20;
constexpr int max_board_depth = 64;
constexpr size_t max_entries = 16;

std::string message(const std::string &name, size_t line, const std::string &path,
                    const std::string &why) {
    std::ostringstream m;
    m << "board file " << name << ", line " << (line ? line : 1) << ", field "
      << (path.empty() ? "(top)" : path) << ": " << why;
    return m.str();
}

std::map<std::string, ModelKind> &kinds() {
    static std::map<std::string, ModelKind> k;
    return k;
}
std::mutex &kinds_mutex() {
    static std::mutex m;
    return m;
}

// Input iterator that counts the line feeds the parser has consumed, so that
// the parser's callbacks know the line they stand on.
struct CountingIt {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;
    const char *p;
    size_t *lines;
    reference operator*() const { return *p; }
    CountingIt &operator++() {
        if (*p == '\n') ++*lines;
        ++p;
        return *this;
    }
    CountingIt operator++(int) {
        CountingIt old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIt &o) const { return p == o.p; }
    bool operator!=(const CountingIt &o) const { return p != o.p; }
};

// Line of every object and key, by path ("hardware[0].devices[1].nodes[0].width").
class LineMap {
public:
    std::map<std::string, size_t> lines;

    void event(json::parse_event_t ev, size_t line) {
        switch (ev) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start: {
            const std::string p = element();
            lines.emplace(p, line);
            frames.push_back({ev == json::parse_event_t::array_start, 0, {}, p});
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            frames.pop_back();
            next();
            break;
        case json::parse_event_t::key:
            break;
        case json::parse_event_t::value:
            next();
            break;
        }
    }
    void key(const std::string &k, size_t line) {
        frames.back().key = k;
        lines[element()] = line;
    }
    // The path of the innermost container when it is a list that already
    // holds `most` entries; nullptr otherwise.
    const std::string *full_list(size_t most) const {
        if (frames.empty() || !frames.back().array || frames.back().index < most) return nullptr;
        return &frames.back().path;
    }
    // Path of the element that is being parsed in the innermost container.
    std::string element() const {
        if (frames.empty()) return "";
        const Frame &f = frames.back();
        if (f.array) return f.path + "[" + std::to_string(f.index) + "]";
        return f.path.empty() ? f.key : f.path + "." + f.key;
    }

private:
    struct Frame {
        bool array;
        size_t index;
        std::string key;
        std::string path;
    };
    std::vector<Frame> frames;

    void next() {
        if (!frames.empty() && frames.back().array) ++frames.back().index;
    }
};

class Loader;

// A JSON object whose fields are looked up by name, with errors that name
// the field and its line.
class Object : public Params {
public:
    Object(const Loader &loader, const json &j, std::string path)
        : loader_(loader), j_(j), path_(std::move(path)) {}

    bool has(const std::string &key) const override {
        used_.insert(key);
        return j_.contains(key) && !j_.at(key).is_null();
    }
    uint64_t number(const std::string &key, uint64_t def, uint64_t min,
                    uint64_t max) const override {
        return has(key) ? number(key, min, max) : def;
    }
    uint64_t number(const std::string &key, uint64_t min, uint64_t max) const override;
    bool flag(const std::string &key, bool def) const override {
        if (!has(key)) return def;
        const json &v = j_.at(key);
        if (!v.is_boolean()) fail(key, "must be true or false");
        return v.get<bool>();
    }
    std::string text(const std::string &key, const std::string &def) const override {
        if (!has(key)) return def;
        const json &v = j_.at(key);
        if (!v.is_string()) fail(key, "must be text");
        return v.get<std::string>();
    }
    std::optional<std::string> name(const std::string &key) const {
        if (!has(key)) return std::nullopt;
        return text(key, "");
    }
    std::vector<uint8_t> bytes(const std::string &key) const override {
        if (!has(key)) return {};
        const json &v = j_.at(key);
        if (v.is_string()) {
            const std::string s = v.get<std::string>();
            return {s.begin(), s.end()};
        }
        if (!v.is_array()) fail(key, "must be text or an array of bytes");
        std::vector<uint8_t> out;
        for (const json &b : v) {
            if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
                fail(key, "must hold numbers from 0 to 255");
            out.push_back(uint8_t(b.get<uint64_t>()));
        }
        return out;
    }
    std::vector<Object> list(const std::string &key) const;
    // A field that is an object, as an Object; nullopt when it is anything else.
    std::optional<Object> object(const std::string &key) const {
        if (!has(key) || !j_.at(key).is_object()) return std::nullopt;
        return Object(loader_, j_.at(key), path_.empty() ? key : path_ + "." + key);
    }
    [[noreturn]] void fail(const std::string &key, const std::string &why) const override;
    bool object(const std::string &key,
                const std::function<void(const Params &)> &each) const override {
        if (!has(key)) return false;
        const auto o = object(key);
        if (!o) fail(key, "must be an object");
        each(*o);
        o->check_unknown();
        return true;
    }
    bool objects(const std::string &key,
                 const std::function<void(const Params &)> &each) const override {
        const std::vector<Object> items = list(key);
        for (const Object &o : items) {
            each(o);
            o.check_unknown();
        }
        return !items.empty();
    }
    // Reports the first field that nobody asked for.
    void check_unknown() const {
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (!used_.count(it.key())) fail(it.key(), "unknown field");
    }
    const std::string &path() const { return path_; }

private:
    const Loader &loader_;
    const json &j_;
    std::string path_;
    mutable std::set<std::string> used_;
};

class Loader {
public:
    Loader(std::string name, LineMap lines) : name_(std::move(name)), lines_(std::move(lines)) {}

    [[noreturn]] void fail(const std::string &path, const std::string &why) const {
        // The line of the field itself, else of the nearest enclosing object.
        size_t line = 0;
        for (std::string p = path;;) {
            auto it = lines_.lines.find(p);
            if (it != lines_.lines.end()) {
                line = it->second;
                break;
            }
            const size_t cut = p.find_last_of(".[");
            if (cut == std::string::npos || cut == 0) break;
            p.resize(cut);
        }
        throw BoardError(path, message(name_, line, path, why));
    }

private:
    std::string name_;
    LineMap lines_;
};

void Object::fail(const std::string &key, const std::string &why) const {
    loader_.fail(path_.empty() ? key : path_ + "." + key, why);
}

uint64_t Object::number(const std::string &key, uint64_t min, uint64_t max) const {
    if (!has(key)) fail(key, "is missing");
    const json &v = j_.at(key);
    uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<uint64_t>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        size_t used = 0;
        try {
            n = std::stoull(s, &used, 0);
        } catch (const std::exception &) {
            used = 0;
        }
        if (used == 0 || used != s.size() || s[0] == '-') fail(key, "must be a number");
    } else {
        fail(key, "must be a number of 0 or more");
    }
    if (n < min || n > max)
        fail(key, "must be from " + std::to_string(min) + " to " + std::to_string(max));
    return n;
}

std::vector<Object> Object::list(const std::string &key) const {
    std::vector<Object> out;
    if (!has(key)) return out;
    const json &v = j_.at(key);
    if (!v.is_array()) fail(key, "must be a list");
    const std::string base = path_.empty() ? key : path_ + "." + key;
    for (size_t i = 0; i < v.size(); ++i) {
        const std::string p = base + "[" + std::to_string(i) + "]";
        if (!v[i].is_object()) loader_.fail(p, "must be an object");
        out.emplace_back(loader_, v[i], p);
    }
    if (out.size() > max_entries)
        loader_.fail(base, "holds more than " + std::to_string(max_entries) + " entries");
    return out;
}

// A hardware entry's "cable" (a preset's name, or an object with "tck_hz"
// and "latency_us") and "pace" beside it.
std::optional<Cable> cable_of(const Object &hwo) {
    if (!hwo.has("cable")) {
        if (hwo.flag("pace", false)) hwo.fail("pace", "needs a cable");
        return std::nullopt;
    }
    std::optional<Cable> cable;
    if (const auto o = hwo.object("cable")) {
        cable = Cable{"", o->number("tck_hz", 1, max_tck_hz),
                      o->number("latency_us", 0, max_latency_us), false};
        o->check_unknown();
    } else {
        cable = cable_preset(hwo.text("cable", ""));
        if (!cable)
            hwo.fail("cable",
                     "must be \"usb-hs\", \"usb-fs\" or an object with tck_hz and latency_us");
    }
    cable->pace = hwo.flag("pace", false);
    return cable;
}

// A hardware entry's "chain": an external one, or absent (simulated).
void chain_of(const Object &hwo, Board &board, size_t hw) {
    if (!hwo.has("chain")) return;
    const auto o = hwo.object("chain");
    if (!o) hwo.fail("chain", "must be an object with remote_bitbang");
    const std::string address = o->text("remote_bitbang", "");
    if (!o->has("remote_bitbang")) o->fail("remote_bitbang", "is missing");
    const std::string prefix = "unix:";
    if (address.rfind(prefix, 0) != 0 || address.size() == prefix.size())
        o->fail("remote_bitbang", "must be unix:PATH (a Unix socket)");
    const uint64_t timeout = o->number("timeout_ms", Board::default_external_timeout_ms, 1, 600000);
    o->check_unknown();
    board.set_external_chain(hw, address.substr(prefix.size()), uint32_t(timeout));
}

} // namespace

bool register_model_kind(const std::string &kind, ModelKind model_kind) {
    std::lock_guard<std::mutex> g(kinds_mutex());
    return kinds().emplace(kind, std::move(model_kind)).second;
}

std::shared_ptr<Board> parse_board(const std::string &text, const std::string &name) {
    if (text.size() > max_board_bytes) {
        const auto end = text.begin() + ptrdiff_t(max_board_bytes);
        const size_t line = size_t(std::count(text.begin(), end, '\n')) + 1;
        throw BoardError("", message(name, line, "",
                                     "the file is larger than " +
                                         std::to_string(max_board_bytes >> 20) + " MiB"));
    }
    size_t lines = 0;
    LineMap map;
    json doc;
    try {
        CountingIt first{text.data(), &lines}, last{text.data() + text.size(), &lines};
        doc = json::parse(first, last, [&](int depth, json::parse_event_t ev, json &parsed) {
            // depth counts the containers around this one.
            const bool opens =
                ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start;
            if (opens && depth >= max_board_depth) {
                const std::string at = map.element();
                throw BoardError(at, message(name, lines + 1, at,
                                             "nests deeper than " +
                                                 std::to_string(max_board_depth) + " levels"));
            }
            const std::string *list = opens ? map.full_list(max_entries) : nullptr;
            if (list != nullptr)
                throw BoardError(
                    *list, message(name, lines + 1, *list,
                                   "holds more than " + std::to_string(max_entries) + " entries"));
            if (ev == json::parse_event_t::key)
                map.key(parsed.get<std::string>(), lines + 1);
            else
                map.event(ev, lines + 1);
            return true;
        });
    } catch (const json::parse_error &e) {
        // The parser's own message names the line and column.
        std::string what = e.what();
        const size_t at = what.find("parse error");
        throw BoardError("", "board file " + name + ": " +
                                 (at == std::string::npos ? what : what.substr(at)));
    }
    Loader loader(name, std::move(map));
    if (!doc.is_object()) loader.fail("", "the board must be a JSON object");

    auto board = std::make_shared<Board>();
    Object top(loader, doc, "");
    for (const Object &hwo : top.list("hardware")) {
        const size_t hw = board->add_hardware(hwo.name("hardware_name"), hwo.name("port_name"),
                                              hwo.name("server_name"));
        board->set_cable(hw, cable_of(hwo));
        chain_of(hwo, *board, hw);
        for (const Object &devo : hwo.list("devices")) {
            std::optional<uint32_t> ir_length;
            if (devo.has("ir_length")) ir_length = uint32_t(devo.number("ir_length", 2, 32));
            const size_t dev =
                board->add_device(hw, uint32_t(devo.number("device_id", 0, 0, 0xffffffffu)),
                                  devo.name("device_name"), ir_length);
            size_t position = 0;
            for (const Object &no : devo.list("nodes")) {
                const std::string kind = no.text("kind", "");
                ModelKind model_kind;
                {
                    std::lock_guard<std::mutex> g(kinds_mutex());
                    auto it = kinds().find(kind);
                    if (it == kinds().end()) {
                        std::string known;
                        for (const auto &k : kinds())
                            known += (known.empty() ? "" : ", ") + k.first;
                        no.fail("kind", "must be one of: " + known);
                    }
                    model_kind = it->second;
                }
                const uint32_t node_id = uint32_t(no.number("node_id", position, 0, 0xffffffffu));
                uint32_t info;
                if (no.has("node_info")) {
                    info = uint32_t(no.number("node_info", 0, 0xffffffffu));
                } else {
                    info = node_info(uint32_t(no.number("instance", 0, 0, 255)),
                                     uint32_t(no.number("manufacturer", 110, 0, 2047)),
                                     uint32_t(no.number("type", model_kind.default_type, 0, 255)),
                                     uint32_t(no.number("version", 1, 0, 31)));
                }
                std::shared_ptr<NodeModel> model;
                try {
                    model = model_kind.make(no);
                } catch (const BoardError &) {
                    throw;
                } catch (const std::exception &e) {
                    no.fail("kind", e.what());
                }
                no.check_unknown();
                try {
                    board->add_node(dev, node_id, info, std::move(model));
                } catch (const std::exception &e) {
                    no.fail("node_id", e.what());
                }
                ++position;
            }
            devo.check_unknown();
        }
        hwo.check_unknown();
    }
    // Faults, as Board::fail_call and fail_next make them: call number "call"
    // of "op" (counted from the first), or the first "next" calls of it,
    // answer "code".
    for (const Object &fo : top.list("faults")) {
        const std::string op_text = fo.text("op", "");
        const std::optional<Op> named = op_named(op_text);
        if (!named) fo.fail("op", "must name a server call, such as kji_access_dr");
        const Op op = *named;
        const KJI_ERROR code = KJI_ERROR(fo.number("code", 1, 0x7fffffff));
        const bool call = fo.has("call");
        if (call == fo.has("next")) fo.fail("call", "give either call or next");
        if (call)
            board->fail_call(op, fo.number("call", 1, UINT32_MAX), code);
        else
            board->fail_next(op, fo.number("next", 1, UINT32_MAX), code);
        fo.check_unknown();
    }
    top.check_unknown();
    return board;
}

std::shared_ptr<Board> load_board_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BoardError("", "board file " + path + ": cannot be read");
    // Reads no more than one byte past the limit, which parse_board refuses.
    // The text grows by doubling while it is under half of that, then at once
    // to all of it, so that reading never holds more than 1.5 times the limit.
    const size_t most = max_board_bytes + 1;
    std::string text;
    char block[65536];
    while (text.size() < most && in.read(block, sizeof block).gcount() > 0) {
        const size_t n = std::min(size_t(in.gcount()), most - text.size());
        if (text.size() + n > text.capacity()) {
            const size_t grown = 2 * text.capacity() + n;
            text.reserve(grown > most / 2 ? most : grown);
        }
        text.append(block, n);
    }
    if (in.bad()) throw BoardError("", "board file " + path + ": cannot be read");
    return parse_board(text, path);
}

extern const char demo_board_json[];

std::shared_ptr<Board> demo_board() { return parse_board(demo_board_json, "(built-in demo)"); }

} // namespace vyk_sim
