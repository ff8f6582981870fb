#include "mini_torvek/layout/ui_rule_pack.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/layout/source_screen_padding.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double MAX_MAGNITUDE = 1'000'000'000'000.0;
constexpr std::size_t MAX_LEVEL = 24;
constexpr std::size_t MAX_STRING = 8192;
constexpr std::size_t MAX_ARRAY = 4096;
constexpr std::size_t MAX_MEMBERS = 256;
constexpr std::size_t MAX_NAME = 128;
constexpr std::size_t MAX_TEXT = 2048;
constexpr std::size_t MAX_ROLE = 128;

constexpr std::string_view MSG_FIELDS = "missing or unknown rule-pack fields";

[[noreturn]] void fail(const std::string& message) { throw RulePackError(message); }
[[noreturn]] void invalid(std::string_view label) { fail("invalid " + std::string(label)); }

// ---- value rules ----

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

bool id_pattern(std::string_view s) {
    if (s.empty() || s.size() > 96 || !letter(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return letter(c) || digit(c) || c == '_' || c == '-'; });
}

bool variable_pattern(std::string_view s) {
    if (s.empty() || s.size() > 64 || !letter(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return letter(c) || digit(c) || c == '_'; });
}

bool role_pattern(std::string_view s) {
    if (s.size() > MAX_ROLE) return false;
    std::size_t segments = 0, start = 0;
    while (start <= s.size()) {
        const std::size_t end = std::min(s.find('.', start), s.size());
        const std::string_view seg = s.substr(start, end - start);
        if (seg.empty() || !(seg[0] >= 'a' && seg[0] <= 'z')) return false;
        if (!std::all_of(seg.begin(), seg.end(), [](char c) { return (c >= 'a' && c <= 'z') || digit(c) || c == '_'; })) {
            return false;
        }
        ++segments;
        start = end + 1;
    }
    return segments >= 2;
}

bool sha_pattern(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return digit(c) || (c >= 'a' && c <= 'f'); });
}

enum class Pattern { none, id, variable, role, sha };

bool blank_char(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const std::string& text(const json& v, std::string_view label, Pattern pattern = Pattern::none) {
    if (!v.is_string()) invalid(label);
    const std::string& s = v.get_ref<const std::string&>();
    const std::size_t limit = pattern == Pattern::role ? MAX_ROLE : MAX_TEXT;
    if (std::all_of(s.begin(), s.end(), blank_char) || base::utf8_length(s) > limit) invalid(label);
    const bool ok = pattern == Pattern::none       ? true
                    : pattern == Pattern::id       ? id_pattern(s)
                    : pattern == Pattern::variable ? variable_pattern(s)
                    : pattern == Pattern::role     ? role_pattern(s)
                                                   : sha_pattern(s);
    if (!ok) invalid(label);
    return s;
}

// The number rule: not a truth value, finite, magnitude at most 1e12.
double number(const json& v, std::string_view label, bool positive = false) {
    if (!v.is_number()) invalid(label);
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > MAX_MAGNITUDE) invalid(label);
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_MAGNITUDE)) invalid(label);
    if (positive && !(d > 0)) invalid(label);
    return d;
}

const json& array(const json& v, std::string_view label, std::size_t max_items, bool allow_empty = false) {
    if (!v.is_array() || v.size() > max_items || (!allow_empty && v.empty())) invalid(label);
    return v;
}

void exact_members(const json& v, std::initializer_list<std::string_view> required,
                   std::initializer_list<std::string_view> optional = {}) {
    if (!v.is_object()) fail(std::string(MSG_FIELDS));
    for (std::string_view r : required) {
        if (!v.contains(std::string(r))) fail(std::string(MSG_FIELDS));
    }
    for (const auto& item : v.items()) {
        const std::string& key = item.key();
        const auto known = [&](std::initializer_list<std::string_view> list) {
            return std::find(list.begin(), list.end(), key) != list.end();
        };
        if (!known(required) && !known(optional)) fail(std::string(MSG_FIELDS));
    }
}

// ---- inert-data limits ----

void check_inert(const json& v, std::size_t level) {
    if (level > MAX_LEVEL) fail("rule-pack nesting limit exceeded");
    switch (v.type()) {
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            number(v, "JSON number");
            return;
        case json::value_t::string:
            if (base::utf8_length(v.get_ref<const std::string&>()) > MAX_STRING) fail("rule-pack string limit exceeded");
            return;
        case json::value_t::array:
            if (v.size() > MAX_ARRAY) fail("rule-pack array limit exceeded");
            for (const json& item : v) check_inert(item, level + 1);
            return;
        case json::value_t::object:
            if (v.size() > MAX_MEMBERS) fail("rule-pack object limit exceeded");
            for (const auto& [key, member] : v.items()) {
                if (base::utf8_length(key) > MAX_NAME) fail("rule-pack object limit exceeded");
                check_inert(member, level + 1);
            }
            return;
        default:
            return;
    }
}

json parse_pack(std::string_view raw) {
    try {
        // Numbers beyond 64-bit integers or doubles are parsed and left to the
        // number rule, which refuses them as invalid JSON numbers.
        return base::parse_strict(raw, {MAX_RULE_PACK_BYTES, 512, false, true});
    } catch (const base::JsonError& e) {
        std::string reason = e.what();
        switch (e.fault()) {
            case base::JsonFault::duplicate_key: reason = "duplicate JSON key: " + e.detail(); break;
            case base::JsonFault::non_finite: reason = "non-finite JSON constant: " + e.detail(); break;
            default: break;
        }
        fail("invalid rule-pack JSON: " + reason);
    }
}

// ---- conditions and literals ----

StateLiteral literal(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return nullptr;
        case json::value_t::boolean: return v.get<bool>();
        case json::value_t::number_integer: return v.get<std::int64_t>();
        case json::value_t::number_unsigned:
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) break;
            return static_cast<std::int64_t>(v.get<std::uint64_t>());
        case json::value_t::number_float:
            return number(v, "state value");
        case json::value_t::string: return v.get<std::string>();
        default: break;
    }
    fail("condition requires one literal value");
}

std::vector<StateCondition> conditions(const json& v, std::string_view label) {
    array(v, label, 32, true);
    std::vector<StateCondition> out;
    std::set<std::string> keys;
    for (const json& row : v) {
        exact_members(row, {"key", "equals"});
        const std::string& key = text(row.at("key"), "state name", Pattern::variable);
        StateLiteral equals = literal(row.at("equals"));
        if (!keys.insert(key).second) fail("duplicate state condition");
        out.emplace_back(key, std::move(equals));
    }
    return out;
}

}  // namespace

// ---- records ----

struct RuleEntry::Parts {
    std::string role, target_key, orientation;
    SceneRule scene;
    ReviewedRuleBinding binding;
    CanvasProfile profile;
    std::vector<StateCondition> required_state;
    std::map<std::string, ParameterDesc, std::less<>> parameter_descs;
    json reviewed_scope;
};

const std::string& RuleEntry::role() const { return parts_->role; }
const std::string& RuleEntry::target_key() const { return parts_->target_key; }
const SceneRule& RuleEntry::scene() const { return parts_->scene; }
const ReviewedRuleBinding& RuleEntry::binding() const { return parts_->binding; }
const CanvasProfile& RuleEntry::profile() const { return parts_->profile; }
const std::string& RuleEntry::orientation() const { return parts_->orientation; }
const std::vector<StateCondition>& RuleEntry::required_state() const { return parts_->required_state; }
const std::map<std::string, ParameterDesc, std::less<>>& RuleEntry::parameter_descs() const {
    return parts_->parameter_descs;
}
const json& RuleEntry::reviewed_scope() const { return parts_->reviewed_scope; }

const json& ParameterDesc::validate(const json& value) const {
    const double v = number(value, "parameter");
    if (kind == ParameterKind::integer && !value.is_number_integer()) fail("integer parameter required");
    if (v < minimum || v > maximum) fail("parameter outside reviewed source range");
    return value;
}

json RuleEntry::validate_inputs(const json& state, const json& parameters) const {
    if (!state.is_object() || !parameters.is_object()) fail("explicit current state and parameters required");
    for (const StateCondition& c : parts_->required_state) {
        if (c.holds(state) != true) fail("current route state not established: " + c.key());
    }
    if (parameters.size() != parts_->parameter_descs.size()) fail("missing or unknown scene parameters");
    json out = json::object();
    for (const auto& [name, value] : parameters.items()) {
        const auto definition = parts_->parameter_descs.find(name);
        if (definition == parts_->parameter_descs.end()) fail("missing or unknown scene parameters");
        out[name] = definition->second.validate(value);
    }
    return out;
}

struct RulePack::Parts {
    std::string pack_id, revision, content_sha256, file_sha256, source_path;
    json source_fingerprints;
    std::map<std::string, RuleEntry, std::less<>> entries;
    std::map<std::string, CanvasProfile, std::less<>> profiles;
    std::optional<json> screen_padding;
};

const std::string& RulePack::pack_id() const { return parts_->pack_id; }
const std::string& RulePack::revision() const { return parts_->revision; }
const std::string& RulePack::content_sha256() const { return parts_->content_sha256; }
const std::string& RulePack::file_sha256() const { return parts_->file_sha256; }
const std::string& RulePack::source_path() const { return parts_->source_path; }
const json& RulePack::source_fingerprints() const { return parts_->source_fingerprints; }
const std::map<std::string, RuleEntry, std::less<>>& RulePack::entries() const { return parts_->entries; }
const std::map<std::string, CanvasProfile, std::less<>>& RulePack::profiles() const { return parts_->profiles; }
const json* RulePack::screen_padding() const { return parts_->screen_padding ? &*parts_->screen_padding : nullptr; }

const RuleEntry& RulePack::scene_for(std::string_view role) const {
    const auto it = parts_->entries.find(role);
    if (it == parts_->entries.end()) throw UnsupportedRuleError("semantic UI role is not in this pack");
    return it->second;
}

const CanvasProfile& RulePack::profile_for(std::string_view orientation) const {
    const auto it = parts_->profiles.find(orientation);
    if (it == parts_->profiles.end()) throw UnsupportedRuleError("canvas orientation is not in this pack");
    return it->second;
}

// ---- loading ----

namespace {

struct Profile {
    std::string orientation;
    CanvasProfile canvas;
};

class Loader {
public:
    std::map<std::string, std::string> sources;  // id -> sha256
    std::map<std::string, Profile> profiles;     // id -> profile

    void read_sources(const json& rows) {
        array(rows, "sources", 64);
        for (const json& row : rows) {
            exact_members(row, {"id", "kind", "logical_path", "sha256"});
            const std::string& id = text(row.at("id"), "source id", Pattern::id);
            if (sources.count(id)) fail("duplicate source id");
            text(row.at("kind"), "source kind");
            text(row.at("logical_path"), "source logical_path");
            sources[id] = text(row.at("sha256"), "source fingerprint", Pattern::sha);
        }
    }

    void source_refs(const json& refs, std::string_view label, const std::string& bad) const {
        array(refs, label, 16);
        std::set<std::string> seen;
        for (const json& r : refs) {
            if (!r.is_string() || !sources.count(r.get<std::string>()) || !seen.insert(r.get<std::string>()).second) {
                fail(bad);
            }
        }
    }

    void read_padding(const json& rules) {
        try {
            validate_screen_padding(rules);
        } catch (const RulePackError&) {
            throw;
        } catch (const LayoutError& e) {
            fail(e.what());
        }
        source_refs(rules.at("source_refs"), "screen padding sources", "invalid screen padding source reference");
    }

    void read_profiles(const json& rows) {
        array(rows, "canvas profiles", 8);
        std::set<std::string> orientations;
        for (const json& row : rows) {
            exact_members(row, {"id", "orientation", "reference_width", "reference_height", "minimum_width",
                                "provenance", "source_refs"});
            const std::string& id = text(row.at("id"), "profile id", Pattern::id);
            const json& orientation = row.at("orientation");
            if (!(orientation == ORIENTATION_LANDSCAPE || orientation == ORIENTATION_PORTRAIT) ||
                !orientations.insert(orientation.get<std::string>()).second || profiles.count(id)) {
                fail("invalid/duplicate canvas profile");
            }
            const double width = number(row.at("reference_width"), "reference_width", true);
            const double height = number(row.at("reference_height"), "reference_height", true);
            const double minimum = number(row.at("minimum_width"), "minimum_width", true);
            const std::string& provenance = text(row.at("provenance"), "profile provenance");
            source_refs(row.at("source_refs"), "profile sources", "invalid profile source reference");
            profiles.emplace(id, Profile{orientation.get<std::string>(),
                                         CanvasProfile(width, height, minimum, provenance, false)});
        }
    }

    // The scene program of an entry with its required conditions folded into
    // every element.
    SceneRule scene_of(const json& scene, const std::vector<StateCondition>& required) const {
        exact_members(scene, {"scene_id", "revision", "source_ref", "provenance", "elements"});
        const json& ref = scene.at("source_ref");
        if (!ref.is_string() || !sources.count(ref.get<std::string>())) fail("undeclared scene source");
        const std::string& scene_id = text(scene.at("scene_id"), "scene id", Pattern::id);
        const std::string& revision = text(scene.at("revision"), "scene revision", Pattern::id);
        const std::string& provenance = text(scene.at("provenance"), "scene provenance");
        const json& elements = array(scene.at("elements"), "elements", 256);
        std::vector<ElementRule> rules;
        for (const json& e : elements) rules.push_back(element(e, required));
        return SceneRule(scene_id, revision, provenance, sources.at(ref.get<std::string>()), std::move(rules));
    }

private:
    static std::optional<std::string> optional_variable(const json& e, const char* name, Pattern pattern,
                                                        std::string_view label) {
        const auto it = e.find(name);
        if (it == e.end() || it->is_null()) return std::nullopt;
        return text(*it, label, pattern);
    }

    static Pair pair(const json& t, const char* name) {
        const json& v = t.at(name);
        if (!v.is_array() || v.size() != 2) fail("transform requires numeric pairs");
        const std::string label = std::string("transform ") + name;
        return {number(v[0], label), number(v[1], label)};
    }

    static ElementRule element(const json& e, const std::vector<StateCondition>& required) {
        exact_members(e, {"key", "parent"},
                      {"formulae", "transform", "when", "enabled_state", "unit_multiplier", "clips", "clip_children",
                       "scroll_state", "role"});
        ElementDesc definition;
        definition.key = text(e.at("key"), "element key", Pattern::variable);
        definition.parent = text(e.at("parent"), "element parent", Pattern::variable);
        if (e.contains("formulae") == e.contains("transform")) fail("one explicit geometry definition required");
        if (e.contains("formulae")) {
            const json& f = e.at("formulae");
            if (!f.is_array() || f.empty() || f.size() > 4) invalid("formulae");
            if (f.size() < 4) fail("four geometry formulae required");
            Formulae formulae;
            for (std::size_t i = 0; i < 4; ++i) formulae[i] = text(f[i], "formula");
            definition.formulae = formulae;
        } else {
            const json& t = e.at("transform");
            exact_members(t, {"anchor_min", "anchor_max", "pivot", "anchored_position", "size_delta", "local_scale"});
            definition.transform = RectTransform(pair(t, "anchor_min"), pair(t, "anchor_max"), pair(t, "pivot"),
                                           pair(t, "anchored_position"), pair(t, "size_delta"), pair(t, "local_scale"));
        }
        // The entry's required conditions first, then the element's own on
        // other keys; an own condition may only repeat a required one.
        definition.when = required;
        if (const auto it = e.find("when"); it != e.end()) {
            for (StateCondition& own : conditions(*it, "when")) {
                const auto same_key = std::find_if(required.begin(), required.end(),
                                                   [&](const StateCondition& r) { return r.key() == own.key(); });
                if (same_key == required.end()) {
                    definition.when.push_back(std::move(own));
                } else if (!(same_key->equals() == own.equals())) {
                    fail("element contradicts required route state");
                }
            }
        }
        definition.enabled_state = optional_variable(e, "enabled_state", Pattern::variable, "enabled_state");
        definition.scroll_state = optional_variable(e, "scroll_state", Pattern::variable, "scroll_state");
        definition.role = optional_variable(e, "role", Pattern::role, "semantic role");
        if (const auto it = e.find("unit_multiplier"); it != e.end()) {
            const double m = number(*it, "unit multiplier", true);
            definition.unit_multiplier = it->is_number_integer() ? AuthoredNumber::of_integer(it->get<std::int64_t>())
                                                           : AuthoredNumber::of_float(m);
        }
        if (const auto it = e.find("clips"); it != e.end()) {
            for (const json& c : array(*it, "clips", 32, true)) definition.clips.push_back(text(c, "clip reference", Pattern::variable));
        }
        if (const auto it = e.find("clip_children"); it != e.end()) {
            if (!it->is_boolean()) invalid("clip_children");
            definition.clip_children = it->get<bool>();
        }
        return ElementRule(std::move(definition));
    }
};

bool reserved(std::string_view name) {
    return name == RESERVED_PARENT || name == RESERVED_SCREEN || name == RESERVED_SAFE_AREA;
}

void check_graph(const SceneRule& scene, const std::map<std::string, ParameterDesc, std::less<>>& descs) {
    std::set<std::string, std::less<>> keys;
    for (const ElementRule& e : scene.elements()) keys.insert(e.key());
    const auto known = [&](const std::string& name) {
        return keys.count(name) || name == RESERVED_SCREEN || name == RESERVED_SAFE_AREA;
    };
    std::set<std::string, std::less<>> used;
    std::map<std::string, std::set<std::string>> depends;
    for (const ElementRule& e : scene.elements()) {
        std::vector<std::string> refs{e.parent()};
        refs.insert(refs.end(), e.definition().clips.begin(), e.definition().clips.end());
        refs.insert(refs.end(), e.formula_rectangles().begin(), e.formula_rectangles().end());
        for (const std::string& r : refs) {
            if (!known(r)) fail("undeclared geometry reference");
            if (keys.count(r)) depends[e.key()].insert(r);
        }
        used.insert(e.formula_parameters().begin(), e.formula_parameters().end());
    }
    std::set<std::string, std::less<>> declared;
    for (const auto& [name, _] : descs) {
        if (keys.count(name) || reserved(name)) fail("parameter declarations do not match the scene");
        declared.insert(name);
    }
    if (used != declared) fail("parameter declarations do not match the scene");

    std::set<std::string> removed;
    while (removed.size() < keys.size()) {
        std::size_t before = removed.size();
        for (const std::string& k : keys) {
            if (removed.count(k)) continue;
            const auto& deps = depends[k];
            if (std::all_of(deps.begin(), deps.end(), [&](const std::string& d) { return d != k && removed.count(d); })) {
                removed.insert(k);
            }
        }
        if (removed.size() == before) fail("cyclic geometry dependency");
    }
}

std::map<std::string, ParameterDesc, std::less<>> parameters(const json& v) {
    if (!v.is_object() || v.size() > 32) fail("bounded parameter declarations required");
    std::map<std::string, ParameterDesc, std::less<>> out;
    for (const auto& [name, decl] : v.items()) {
        if (!variable_pattern(name)) invalid("parameter name");
        exact_members(decl, {"type", "minimum", "maximum", "description"});
        ParameterDesc definition;
        const json& type = decl.at("type");
        if (type != "integer" && type != "number") fail("unsupported parameter type");
        definition.kind = type == "integer" ? ParameterKind::integer : ParameterKind::number;
        definition.minimum = number(decl.at("minimum"), "parameter minimum");
        definition.maximum = number(decl.at("maximum"), "parameter maximum");
        if (definition.minimum > definition.maximum ||
            (definition.kind == ParameterKind::integer && (!decl.at("minimum").is_number_integer() || !decl.at("maximum").is_number_integer()))) {
            fail("invalid parameter interval");
        }
        definition.description = text(decl.at("description"), "parameter description");
        out.emplace(name, std::move(definition));
    }
    return out;
}

json probe_parameters(const json& declared, bool maximum) {
    json out = json::object();
    for (const auto& [name, decl] : declared.items()) out[name] = decl.at(maximum ? "maximum" : "minimum");
    return out;
}

RuleEntry entry(const Loader& loader, const json& row, std::set<std::string>& roles) {
    exact_members(row, {"role", "target_key", "canvas_profile", "required_state", "parameters", "scene", "binding",
                        "reviewed_scope"});
    // 1. identity, profile, state, parameters, scene source
    const std::string role = text(row.at("role"), "semantic role", Pattern::role);
    const std::string target_key = text(row.at("target_key"), "target key", Pattern::variable);
    if (!roles.insert(role).second) fail("duplicate semantic role");
    const json& profile_id = row.at("canvas_profile");
    if (!profile_id.is_string() || !loader.profiles.count(profile_id.get<std::string>())) {
        fail("undeclared canvas profile");
    }
    const Profile& profile = loader.profiles.at(profile_id.get<std::string>());
    std::vector<StateCondition> required = conditions(row.at("required_state"), "required state");
    auto descs = parameters(row.at("parameters"));
    const json& scene_json = row.at("scene");
    exact_members(scene_json, {"scene_id", "revision", "source_ref", "provenance", "elements"});
    if (!scene_json.at("source_ref").is_string() || !loader.sources.count(scene_json.at("source_ref").get<std::string>())) {
        fail("undeclared scene source");
    }

    // 2. the scene and its graph
    SceneRule scene = loader.scene_of(scene_json, required);
    check_graph(scene, descs);

    // 3. the one target element
    std::vector<const ElementRule*> with_role;
    for (const ElementRule& e : scene.elements()) {
        if (e.definition().role) with_role.push_back(&e);
    }
    if (with_role.size() != 1 || with_role[0]->key() != target_key || *with_role[0]->definition().role != role) {
        fail("exact target key and semantic role must agree");
    }

    // 4. the review binding
    const json& binding = row.at("binding");
    exact_members(binding, {"program_sha256", "allowed_roles", "allowed_profiles", "evidence"});
    const std::string program = text(binding.at("program_sha256"), "program checksum", Pattern::sha);
    const json& allowed_roles = binding.at("allowed_roles");
    if (!allowed_roles.is_array() || allowed_roles.size() != 1) invalid("allowed roles");
    if (text(allowed_roles[0], "allowed roles", Pattern::role) != role) fail("binding role whitelist mismatch");
    std::vector<ReviewedProfile> allowed;
    bool unsupported_profile = false;  // reported with the binding's own checks below
    for (const json& triple : array(binding.at("allowed_profiles"), "allowed profiles", 16)) {
        if (!triple.is_array() || triple.size() != 3 || triple[2] != profile.orientation) {
            fail("binding/profile orientation mismatch");
        }
        if (!triple[0].is_string() || !triple[1].is_number_integer()) {
            unsupported_profile = true;
            continue;
        }
        allowed.push_back({triple[0].get<std::string>(), triple[1].get<std::int64_t>(), profile.orientation});
    }
    if (scene.definition_signature() != program) fail("reviewed scene program checksum mismatch");
    const std::string evidence = text(binding.at("evidence"), "binding review evidence");
    if (unsupported_profile) throw LayoutError("explicit supported UI profile required");
    ReviewedRuleBinding reviewed(scene.scene_id(), scene.revision(), scene.source_sha256(), program, {role}, allowed,
                                 evidence);

    // 5. the reviewed scope
    const json& scope = row.at("reviewed_scope");
    exact_members(scope, {"family", "source_model", "observed_queue_counts", "independent_conditions", "limitations"});
    text(scope.at("family"), "reviewed family");
    text(scope.at("source_model"), "reviewed source model");
    for (const json& n : array(scope.at("observed_queue_counts"), "observed queue counts", 32, true)) {
        if (!n.is_number_integer() || n.get<std::int64_t>() < 1 || n.get<std::int64_t>() > 64) {
            fail("invalid observed queue count");
        }
    }
    for (const char* name : {"independent_conditions", "limitations"}) {
        for (const json& t : array(scope.at(name), name, 32)) text(t, name);
    }

    // 6. the endpoint probe: both ends of every parameter range must place
    // the target on a large desktop canvas.
    json state = json::object();
    for (const StateCondition& c : required) state[c.key()] = literal_json(c.equals());
    for (const ElementRule& e : scene.elements()) {
        if (e.definition().enabled_state && !state.contains(*e.definition().enabled_state)) state[*e.definition().enabled_state] = true;
    }
    const ReviewedProfile& first = allowed.front();
    const CanvasContext context = resolve_canvas(Viewport(3840, 2160), first.style, static_cast<int>(first.percent),
                                                 profile.orientation, profile.canvas, true);
    for (const bool maximum : {false, true}) {
        const SceneCalculation calc = calculate_scene(scene, context, state, probe_parameters(row.at("parameters"), maximum));
        const ElementGeometry* target = calc.find(target_key);
        if (!target || target->status != ElementStatus::resolved) fail("scene fails endpoint geometry validation");
    }

    auto parts = std::make_shared<RuleEntry::Parts>(RuleEntry::Parts{
        role, target_key, profile.orientation, std::move(scene), std::move(reviewed), profile.canvas,
        std::move(required), std::move(descs), scope});
    return RuleEntry(std::move(parts));
}

}  // namespace

std::string pack_content_hash(const json& document) {
    json copy = document;
    if (copy.is_object()) copy.erase("content_sha256");
    return base::sha256_hex(base::dump_canonical(copy));
}

RulePack load_rule_pack_bytes(std::string_view raw, const std::string& source_path) {
    if (raw.empty() || raw.size() > MAX_RULE_PACK_BYTES) fail("rule pack must be bounded nonempty UTF-8 bytes");
    const json document = parse_pack(raw);
    check_inert(document, 0);
    exact_members(document, {"schema_version", "pack_id", "revision", "content_sha256", "source_fingerprints",
                             "canvas_profiles", "entries"},
                  {"screen_padding"});
    const json& schema = document.at("schema_version");
    if (!schema.is_number_integer() || schema.get<std::int64_t>() != 1) fail("unsupported rule-pack schema version");
    auto parts = std::make_shared<RulePack::Parts>();
    parts->pack_id = text(document.at("pack_id"), "pack id", Pattern::id);
    parts->revision = text(document.at("revision"), "pack revision", Pattern::id);
    const std::string& declared = text(document.at("content_sha256"), "pack checksum", Pattern::sha);
    parts->content_sha256 = pack_content_hash(document);
    if (parts->content_sha256 != declared) fail("rule-pack content checksum mismatch");
    parts->file_sha256 = base::sha256_hex(raw);
    parts->source_path = source_path;

    try {
        Loader loader;
        loader.read_sources(document.at("source_fingerprints"));
        parts->source_fingerprints = document.at("source_fingerprints");
        if (const auto it = document.find("screen_padding"); it != document.end()) {
            loader.read_padding(*it);
            parts->screen_padding = *it;
        }
        loader.read_profiles(document.at("canvas_profiles"));
        for (const auto& [_, p] : loader.profiles) parts->profiles.emplace(p.orientation, p.canvas);
        std::set<std::string> roles;
        for (const json& row : array(document.at("entries"), "route entries", 64)) {
            RuleEntry e = entry(loader, row, roles);
            parts->entries.emplace(e.role(), std::move(e));
        }
    } catch (const RulePackError&) {
        throw;
    } catch (const std::invalid_argument& e) {  // LayoutError and other value failures
        fail(std::string("invalid rule pack: ") + e.what());
    } catch (const std::out_of_range& e) {
        fail(std::string("invalid rule pack: ") + e.what());
    } catch (const std::length_error& e) {
        fail(std::string("invalid rule pack: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
        fail(std::string("invalid rule pack: ") + e.what());
    }
    return RulePack(std::move(parts));
}

RulePack load_rule_pack(const fs::path& chosen) {
    std::ifstream in(chosen, std::ios::binary);
    if (!in) fail("cannot read rule pack: " + chosen.string());
    std::string raw(MAX_RULE_PACK_BYTES + 1, '\0');
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    if (in.bad()) fail("cannot read rule pack: " + chosen.string());
    raw.resize(static_cast<std::size_t>(in.gcount()));
    return load_rule_pack_bytes(raw, chosen.string());
}

fs::path default_rule_pack_path(const fs::path& install, const fs::path& resources) {
    const fs::path active = install / "ui-rules" / "active.json";
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(active, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        fail("cannot inspect active rule pack: " + active.string());
    }
    if (!ec && fs::exists(status)) return active;
    return resources / "ui-rules" / "default.json";
}

json seal_rule_pack(const json& document) {
    json out = document;
    if (!out.is_object()) return out;
    // Whatever cannot be read here is left unsealed on purpose: the load that
    // must follow reports it with the loader's own message.
    try {
        Loader loader;
        loader.read_sources(out.at("source_fingerprints"));
        json& entries = out.at("entries");
        if (entries.is_array()) {
            for (json& row : entries) {
                try {
                    if (!row.is_object() || !row.contains("binding") || !row["binding"].is_object()) continue;
                    const std::vector<StateCondition> required = conditions(row.at("required_state"), "required state");
                    row["binding"]["program_sha256"] = loader.scene_of(row.at("scene"), required).definition_signature();
                } catch (const std::exception&) {
                    // Left to the load, as above.
                }
            }
        }
    } catch (const std::exception&) {
        // Left to the load, as above.
    }
    try {
        out["content_sha256"] = pack_content_hash(out);
    } catch (const std::exception&) {
        // Left to the load, as above.
    }
    return out;
}

std::string reseal_rule_pack_bytes(std::string_view raw) {
    // The loader's own first steps, so a pack that cannot be sealed fails
    // with the message its load would give.
    if (raw.empty() || raw.size() > MAX_RULE_PACK_BYTES) fail("rule pack must be bounded nonempty UTF-8 bytes");
    const json document = parse_pack(raw);
    check_inert(document, 0);
    std::string text = base::dump_canonical(seal_rule_pack(document), {false, false, 1});
    text += '\n';
    return text;
}

}  // namespace mini_torvek
