#include "mini_torvek/memory/mmml_semantics.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/memory/native_readonly.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr std::size_t HEADER_BYTES = 28;
constexpr std::size_t SECTIONS = 6;
const char* const REQUIRED_OBJECTS[] = {"AbyssDungeon.AbyssDungeonEntry",   "AbyssDungeon.AbyssDungeonSelect",
                                        "ResultUI.ResultUI_DungeonClearRewardUI", "Crafting.AlteringProgressPanelUI",
                                        "Crafting.AlteringPanelUI",         "Crafting.CraftingUI_Altering"};

[[noreturn]] void structural(const std::string& label) { throw MemoryValueError(base::concat({MSG_MMML_STRUCTURE, label})); }

std::string hex_byte(unsigned v) {
    static constexpr char HEX[] = "0123456789abcdef";
    return std::string{HEX[(v >> 4) & 15], HEX[v & 15]};
}

// UTF-16LE text; a trailing odd byte is not part of any unit.
std::string utf16le(std::string_view units) {
    auto text = base::utf16_bytes_to_utf8(units.substr(0, units.size() & ~std::size_t{1}), base::ByteOrder::little_endian);
    if (!text) structural("undecodable text");
    return std::move(*text);
}

// Reads within one section. `in_functions` switches the wording of a read
// past the end to the Functions section's own message.
struct Cursor {
    std::string_view data;  // the whole container
    std::size_t pos;
    std::size_t end;
    bool in_functions = false;

    std::string_view take(std::size_t n) {
        if (n > end - pos) {
            if (in_functions) throw MemoryValueError("Out-of-bounds record at " + std::to_string(pos) + ": " + std::to_string(n));
            structural("field cut short");
        }
        const std::string_view out = data.substr(pos, n);
        pos += n;
        return out;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian(take(4), 0, 4)); }
    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
    // Signed integer of a width code (0: 8, 1: 16, 2: 32 bits; more: none, 0).
    std::int64_t integer(unsigned code) {
        switch (code) {
            case 0: return static_cast<std::int8_t>(u8());
            case 1: return static_cast<std::int16_t>(little_endian(take(2), 0, 2));
            case 2: return static_cast<std::int32_t>(u32());
            default: return 0;
        }
    }
    std::string text(std::size_t units) {
        if (units > (end - pos) / 2) {
            if (in_functions) throw MemoryValueError("Out-of-bounds record at " + std::to_string(pos) + ": " + std::to_string(2 * units));
            structural("field cut short");
        }
        return utf16le(take(2 * units));
    }
};

// One serialized value as read, before names are resolved.
struct Value {
    std::uint8_t tag = 0;
    enum class Encoding { Inline, Immediate, Numeric, Single, NamePair } encoding = Encoding::Immediate;
    std::string text;
    unsigned subtype = 0;
    std::int64_t payload = 0;
    std::int64_t name_id = 0;
    unsigned high = 0;
};

Value read_value(Cursor& c, bool function_constant) {
    Value v;
    const std::size_t at = c.pos;
    v.tag = c.u8();
    v.high = v.tag >> 4;
    const unsigned low = v.tag & 15;
    if ((v.tag & 0x80) != 0) {
        v.encoding = Value::Encoding::Inline;
        std::size_t units = v.tag & 0x7F;
        if (units == 127) units = c.u32();
        v.text = c.text(units);
    } else if (v.high == 0) {
        v.encoding = Value::Encoding::Immediate;
        v.payload = low;
    } else if (v.high == 1 || v.high == 2) {
        v.encoding = Value::Encoding::Numeric;
        v.subtype = low & 3;
        v.payload = c.integer((low >> 2) & 3);
    } else if (v.high >= 3 && v.high <= 5) {
        v.encoding = Value::Encoding::Single;
        v.payload = c.integer(low);
        if (v.high == 4) v.name_id = v.payload;
    } else if (v.high == 6) {
        v.encoding = Value::Encoding::NamePair;
        v.name_id = c.integer((low >> 2) & 3);
        v.payload = c.integer(low & 3);
    } else if (function_constant) {
        throw MemoryValueError("Unmapped value tag " + std::to_string(v.tag) + " at " + std::to_string(at));
    } else {
        std::string hex = hex_byte(v.tag);
        if (hex[0] == '0') hex.erase(0, 1);
        throw MemoryValueError("Unknown value tag 0x" + hex + " at " + std::to_string(at));
    }
    return v;
}

struct Tables {
    std::unordered_map<std::int64_t, std::string> names;
    std::string_view functions;  // the Functions section's bytes
    std::size_t functions_at = 0;
    std::uint32_t function_count = 0;
    // Owner of each function index: (qualified object, function name, source script).
    std::vector<std::optional<std::array<std::string, 3>>> owners;
    json normalized;

    const std::string& name(std::int64_t id) const {
        const auto it = names.find(id);
        if (it == names.end()) structural("unresolved name id");
        return it->second;
    }
};

json table_value(const Tables& t, const Value& v) {
    json out = {{"tag", v.tag}};
    switch (v.encoding) {
        case Value::Encoding::Inline:
            out["encoding"] = "inline_utf16le_string";
            out["value"] = v.text;
            break;
        case Value::Encoding::Immediate:
            out["encoding"] = "immediate_raw";
            out["payload"] = v.payload;
            break;
        case Value::Encoding::Numeric:
            out["encoding"] = "numeric_raw";
            out["subtype"] = v.subtype;
            out["payload"] = v.payload;
            break;
        case Value::Encoding::Single:
            out["encoding"] = "single_raw";
            if (v.high == 4) {
                out["name_ref"] = t.name(v.name_id);
            } else {
                out["payload"] = v.payload;
            }
            break;
        case Value::Encoding::NamePair:
            out["encoding"] = "name_pair_raw";
            out["name_ref"] = t.name(v.name_id);
            out["payload"] = v.payload;
            break;
    }
    return out;
}

json constant_value(const Tables& t, const Value& v) {
    switch (v.encoding) {
        case Value::Encoding::Inline: return json::array({"text", v.text});
        case Value::Encoding::NamePair: return json::array({"name", t.name(v.name_id), v.payload});
        case Value::Encoding::Single:
            if (v.high == 4) return json::array({"name", t.name(v.name_id), nullptr});
            return json::array({json::array({"tag", v.tag}), json::array({"payload_raw", v.payload})});
        case Value::Encoding::Numeric:
            return json::array({json::array({"tag", v.tag}), json::array({"subtype", v.subtype}),
                                json::array({"numeric_payload_raw", v.payload})});
        case Value::Encoding::Immediate: return json::array({json::array({"tag", v.tag}), json::array({"immediate_raw", v.payload})});
    }
    return nullptr;
}

Tables parse_tables(std::string_view data) {
    if (data.size() < HEADER_BYTES || data.substr(0, 4) != "MLB1") structural("bad header");
    std::array<std::size_t, SECTIONS> starts{}, ends{};
    std::size_t at = HEADER_BYTES;
    for (std::size_t i = 0; i < SECTIONS; ++i) {
        const auto length = static_cast<std::size_t>(little_endian(data, 4 + 4 * i, 4));
        if (length > data.size()) structural("section lengths differ from the file size");
        starts[i] = at;
        at += length;
        ends[i] = at;
    }
    if (at != data.size()) structural("section lengths differ from the file size");
    auto section = [&](std::size_t i) { return Cursor{data, starts[i], ends[i]}; };
    auto finish = [](const Cursor& c) {
        if (c.pos != c.end) structural("section not consumed");
    };

    Tables t;
    {
        Cursor c = section(0);
        const std::uint32_t count = c.u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t id = c.u32();
            const std::uint32_t length = c.u32();
            std::string text = c.text(length);
            if (!t.names.emplace(id, std::move(text)).second) structural("name id repeated");
        }
        finish(c);
    }
    {
        Cursor c = section(3);
        t.function_count = c.u32();
        t.functions = data.substr(starts[3], ends[3] - starts[3]);
        t.functions_at = starts[3];
        // Every function record takes more than a word of its section, so a
        // count the section cannot hold is refused before anything is sized by it.
        if (t.function_count > t.functions.size() / 4) structural("function count exceeds its section");
    }
    t.owners.assign(t.function_count, std::nullopt);
    std::set<std::string> qualified;
    json namespaces = json::array();
    {
        Cursor c = section(1);
        const std::uint32_t count = c.u32();
        for (std::uint64_t n = 0; n <= count; ++n) {
            const std::string& ns = t.name(c.u32());
            const std::uint32_t objects = c.u32();
            json ns_json = {{"name", ns}, {"is_root", n == 0}, {"objects", json::array()}};
            for (std::uint32_t o = 0; o < objects; ++o) {
                const std::string& object = t.name(c.u32());
                const std::string& script = t.name(c.u32());
                const std::uint32_t attributes = c.u32();
                const std::uint32_t functions = c.u32();
                json object_json = {{"name", object}, {"source_script", script}, {"attributes", json::array()}, {"functions", json::array()}};
                for (std::uint32_t a = 0; a < attributes; ++a) {
                    const std::string& name = t.name(c.u32());
                    const Value v = read_value(c, false);
                    object_json["attributes"].push_back({{"name", name}, {"serialized_value", table_value(t, v)}});
                }
                for (std::uint32_t f = 0; f < functions; ++f) {
                    const std::string& name = t.name(c.u32());
                    const std::uint32_t index = c.u32();
                    if (index >= t.function_count) structural("function index out of range");
                    if (t.owners[index]) structural("function index used twice");
                    t.owners[index] = std::array<std::string, 3>{ns + "." + object, name, script};
                    object_json["functions"].push_back({{"name", name}, {"function_table_index", index}});
                }
                qualified.insert(ns.empty() ? object : ns + "." + object);
                ns_json["objects"].push_back(std::move(object_json));
            }
            namespaces.push_back(std::move(ns_json));
        }
        finish(c);
    }
    for (const auto& owner : t.owners) {
        if (!owner) structural("function index not covered");
    }
    std::set<std::string> required;
    json requirements = json::array();
    {
        Cursor c = section(2);
        const std::uint32_t count = c.u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::string& name = t.name(c.u32());
            const std::uint32_t a = c.u32();
            const std::uint32_t b = c.u32();
            std::vector<std::string> names, strings;
            for (std::uint32_t k = 0; k < a; ++k) names.push_back(t.name(c.u32()));
            for (std::uint32_t k = 0; k < b; ++k) strings.push_back(t.name(c.u32()));
            std::sort(names.begin(), names.end());
            std::sort(strings.begin(), strings.end());
            if (!qualified.contains(name)) structural("template requirement names no object");
            required.insert(name);
            requirements.push_back({{"name", name}, {"required_name_refs", names}, {"required_string_refs", strings}});
        }
        finish(c);
    }
    for (const char* object : REQUIRED_OBJECTS) {
        if (!qualified.contains(object) || !required.contains(object)) structural("required object missing");
    }
    json schemes = json::array();
    {
        Cursor c = section(4);
        const std::uint32_t count = c.u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::string& name = t.name(c.u32());
            const std::uint32_t fields = c.u32();
            json scheme = {{"name", name}, {"fields", json::array()}};
            for (std::uint32_t f = 0; f < fields; ++f) {
                const std::string& field = t.name(c.u32());
                const std::string& type = t.name(c.u32());
                const std::uint32_t kind = c.u32();
                scheme["fields"].push_back({{"name", field}, {"type_name", type}, {"raw_field_kind", kind}});
            }
            schemes.push_back(std::move(scheme));
        }
        finish(c);
    }
    json prefabs = json::array();
    {
        Cursor c = section(5);
        const std::uint32_t count = c.u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::string& element = t.name(c.u32());
            const std::uint32_t variants = c.u32();
            json prefab = {{"element_name", element}, {"variants", json::array()}};
            for (std::uint32_t v = 0; v < variants; ++v) {
                const std::uint32_t variant = c.u32();
                const std::string& path = t.name(c.u32());
                prefab["variants"].push_back({{"variant", t.name(variant)}, {"is_default", variant == 0}, {"path", path}});
            }
            prefabs.push_back(std::move(prefab));
        }
        finish(c);
    }
    std::vector<std::string> names;
    names.reserve(t.names.size());
    for (const auto& [id, text] : t.names) names.push_back(text);
    std::sort(names.begin(), names.end());
    t.normalized = {{"namespaces", namespaces},
                    {"template_requirements", requirements},
                    {"schemes", schemes},
                    {"prefab_table", prefabs},
                    {"names", names}};
    return t;
}

struct Label {
    const char* kind;
    std::int64_t n;
    json to_json() const { return json::array({kind, n}); }
};

// One function record read from the Functions section.
struct FunctionRecord {
    std::string source;
    std::uint8_t flag = 0;
    std::array<std::uint32_t, 7> h{};
    std::vector<std::uint32_t> parameters;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> descriptors;
    std::vector<Value> constants;
    std::string_view code;
    std::string_view branches;
    std::vector<std::uint32_t> source_map;
};

FunctionRecord read_function(Cursor& c, const Tables& t) {
    FunctionRecord f;
    f.source = t.name(c.u32());
    f.flag = c.u8();
    for (auto& word : f.h) word = c.u32();
    for (std::uint32_t i = 0; i < f.h[1]; ++i) f.parameters.push_back(c.u32());
    for (std::uint32_t i = 0; i < f.h[2]; ++i) {
        const std::uint32_t position = c.u32();
        f.descriptors.emplace_back(position, c.u32());
    }
    for (std::uint32_t i = 0; i < f.h[3]; ++i) f.constants.push_back(read_value(c, true));
    f.code = c.take(f.h[4]);
    f.branches = c.take(f.h[5]);
    for (std::uint32_t i = 0; i < f.h[6]; ++i) f.source_map.push_back(c.u32());
    return f;
}

bool ends_with(const std::string& s, const char* tail) { return s.ends_with(tail); }

json function_digest_record(const FunctionRecord& f, const std::array<std::string, 3>& owner, const Tables& t,
                            const std::map<std::int64_t, std::string>& opcodes) {
    if (f.h[6] != 0 && f.h[6] != f.h[4]) throw MemoryValueError("MMML source map length changed");
    if (f.h[5] % 4 != 0) throw MemoryValueError("MMML branch table size changed");
    json parameters = json::array();
    for (const auto id : f.parameters) parameters.push_back(t.name(id));
    json constants = json::array();
    for (const auto& v : f.constants) constants.push_back(constant_value(t, v));

    // Walk the code: instructions with their values, and the position labels.
    std::map<std::size_t, Label> labels;
    json sequence = json::array();
    std::optional<std::int64_t> held;
    std::int64_t count = 0;
    std::optional<std::size_t> prefix_start;
    std::size_t i = 0;
    while (i < f.code.size()) {
        const auto op = static_cast<std::uint8_t>(f.code[i]);
        if (op <= 6) {
            const std::size_t n = (op + 1u) / 2u;
            if (n > f.code.size() - i - 1) structural("operand runs past the code");
            if (!prefix_start) prefix_start = i;
            const std::uint64_t raw = little_endian(f.code, i + 1, static_cast<int>(n));
            held = op % 2 == 0 ? -static_cast<std::int64_t>(raw) - 1 : static_cast<std::int64_t>(raw);
            i += 1 + n;
            continue;
        }
        const auto it = opcodes.find(op);
        if (it == opcodes.end()) structural("unknown opcode");
        const std::string& name = it->second;
        if (prefix_start) {
            labels[*prefix_start] = {"start", count};
            labels[i] = {"op", count};
        } else {
            labels[i] = {"start", count};
        }
        prefix_start.reset();
        json value = nullptr;
        if (ends_with(name, "_N")) {
            if (held) {
                const auto found = t.names.find(*held);
                if (found != t.names.end()) value = found->second;
            }
        } else if (op == 14) {
            // A constant needs an operand; one met before any is not a read we can define.
            if (!held) structural("constant without operand");
            std::int64_t index = *held;
            if (index < 0) index += static_cast<std::int64_t>(constants.size());
            if (index < 0 || index >= static_cast<std::int64_t>(constants.size())) structural("constant index out of range");
            value = constants[static_cast<std::size_t>(index)];
        } else if (ends_with(name, "_V") || ends_with(name, "_C") || ends_with(name, "_F") || name == "BranchIfTrue" ||
                   name == "BranchIfFalse" || name == "Jump" || name == "PushOperandAsInt") {
            if (held) value = *held;
        }
        sequence.push_back(json::array({name, value}));
        ++count;
        ++i;
    }
    labels[f.code.size()] = {"end", count};
    auto label_at = [&](std::uint32_t position) {
        const auto it = labels.find(position);
        if (it == labels.end()) structural("position is no instruction boundary");
        return it->second.to_json();
    };
    json descriptors = json::array();
    for (const auto& [position, value] : f.descriptors) descriptors.push_back(json::array({label_at(position), value}));
    json branches = json::array();
    for (std::size_t b = 0; b + 4 <= f.branches.size(); b += 4) {
        branches.push_back(label_at(static_cast<std::uint32_t>(little_endian(f.branches, b, 4))));
    }
    json source_map = json::array();
    if (!f.source_map.empty()) {
        std::vector<std::size_t> cuts;
        for (const auto& [offset, label] : labels) {
            if (std::string_view(label.kind) != "op") cuts.push_back(offset);
        }
        std::size_t from = 0;
        auto piece = [&](std::size_t a, std::size_t b) {
            json values = json::array();
            for (std::size_t k = a; k < b; ++k) {
                if (k > a && f.source_map[k] == f.source_map[k - 1]) continue;
                values.push_back(f.source_map[k]);
            }
            source_map.push_back(std::move(values));
        };
        for (const std::size_t cut : cuts) {
            if (cut > from) piece(from, cut);
            from = cut;
        }
        if (from < f.source_map.size()) piece(from, f.source_map.size());
    }
    const json header = json::array({f.source, hex_byte(f.flag), json::array({f.h[0], f.h[1], f.h[2], f.h[3]}), f.h[5]});
    return {{"owner", json::array({owner[0], owner[1], owner[2]})},
            {"parameters", parameters},
            {"constants", constants},
            {"sequence", sequence},
            {"descriptors", descriptors},
            {"branches", branches},
            {"header", header},
            {"source_map", source_map}};
}

}  // namespace

std::string canonical_digest(const json& value) {
    return base::sha256_hex(base::dump_canonical(value, base::CanonicalStyle{true, true, -1}));
}

SemanticProjection semantic_projection(std::string_view container, const json& opcode_table) {
    std::map<std::int64_t, std::string> opcodes;
    try {
        for (const auto& [key, name] : opcode_table.items()) opcodes[std::stoll(key)] = name.get<std::string>();
    } catch (const std::exception&) {
        structural("opcode table");
    }
    const Tables t = parse_tables(container);
    SemanticProjection out;
    out.tables_sha256 = canonical_digest(t.normalized);
    Cursor c{container, t.functions_at, t.functions_at + t.functions.size(), true};
    c.u32();
    json functions = json::object();
    for (std::uint32_t index = 0; index < t.function_count; ++index) {
        const FunctionRecord f = read_function(c, t);
        const auto& owner = *t.owners[index];
        const std::string name = owner[0] + " | " + owner[1] + " | " + owner[2];
        if (out.functions.contains(name)) throw MemoryValueError("MMML function owner is ambiguous");
        out.functions[name] = canonical_digest(function_digest_record(f, owner, t, opcodes));
        functions[name] = out.functions[name];
    }
    if (c.pos != c.end) structural("functions section not consumed");
    out.function_count = t.function_count;
    out.signature = canonical_digest(json{{"tables_sha256", out.tables_sha256}, {"functions", functions}});
    return out;
}

}  // namespace mini_torvek
