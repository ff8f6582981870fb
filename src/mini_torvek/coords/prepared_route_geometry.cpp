#include "mini_torvek/coords/prepared_route_geometry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_same.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/layout/source_common_observation.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"
#include "mini_torvek/layout/source_dungeon_ocr_geometry.hpp"
#include "mini_torvek/layout/source_result_layouts.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// They tell a calculator about the current screen, never select a variant.
constexpr std::string_view CURRENT_STATE_FLAGS[] = {
    "settled",          "facility_ready",       "full_safe_area",     "collect_enabled", "local_detail",
    "register_enabled", "remote",               "owned_travel_request", "question_confirmed", "detail_confirmed",
    "requirement_met",  "link_confirmed",       "owned_registration", "storage_required", "popup_visible",
    "matching_enabled", "abyss_enabled"};
constexpr std::string_view NEUTRAL_ROLES[] = {"ui.pointer.park", "dungeon.result.reveal"};
constexpr std::string_view RESULT_MODULES[] = {"dungeon", "deep", "abyss", "vanguard", "hunt"};
constexpr std::string_view COUNT_PARAMETERS[] = {"queue_count", "maximum", "reset_remaining_notches"};
constexpr std::string_view OFFSET_PARAMETERS[] = {"scroll_x", "scroll_y", "graph_scroll_offset",
                                                  "mission_scroll_offset"};
constexpr std::size_t BUNDLE_DIGEST_DIGITS = 24;

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The key form of a value: null, text, boolean, a finite number as a float,
// or a list of these.
json atom(const json& v) {
    if (v.is_null() || v.is_string() || v.is_boolean()) return v;
    if (v.is_number()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) throw LayoutError("unregistered prepared selector value");
        return d;
    }
    if (v.is_array()) {
        json out = json::array();
        for (const json& item : v) out.push_back(atom(item));
        return out;
    }
    throw LayoutError("unregistered prepared selector value");
}

const json& scene_table(const std::shared_ptr<const json>& table, std::string_view scene) {
    static const json EMPTY = json::object();
    if (!table) return EMPTY;
    const json* entry = base::find_member(*table, scene);
    return entry ? *entry : EMPTY;
}

// An explicit click interior: four numbers left, top, right, bottom. False
// for any other form; `out` is left empty for an interior without area.
bool interior_of(const json& value, std::optional<Rect>& out) {
    if (!value.is_array() || value.size() != 4) return false;
    for (const json& v : value) {
        if (!base::is_finite_number(v)) return false;
    }
    const double l = value[0].get<double>(), t = value[1].get<double>();
    const double r = value[2].get<double>(), b = value[3].get<double>();
    if (r < l || b < t) return false;
    out = r > l && b > t ? std::optional<Rect>(Rect(l, t, r - l, b - t)) : std::nullopt;
    return true;
}


}  // namespace

std::string bundle_name(const SelectorKey& key) {
    return key.scene + ":" + base::sha256_hex(key.text).substr(0, BUNDLE_DIGEST_DIGITS);
}

// ---- records ----

PreparedMetadata::PreparedMetadata(json value) : value_(std::make_unique<json>(std::move(value))) {}

PreparedMetadata::PreparedMetadata(const json& table, const std::vector<std::uint32_t>& entries, std::size_t first,
                                   std::size_t count)
    : table_(&table), entries_(&entries), first_(first), count_(count) {}

PreparedMetadata::~PreparedMetadata() = default;

PreparedMetadata::PreparedMetadata(std::shared_ptr<const json> base, json added)
    : base_(std::move(base)), added_(std::make_unique<const json>(std::move(added))) {}

struct PreparedMetadata::Additions {
    std::shared_ptr<const std::string> bundle_id;
    std::optional<Rect> source_rect;  // a life row shown by its visible part
    std::optional<std::array<double, 4>> normalized_roi;
    Rect full_button_rect;
    bool measured_interior = false;
    std::optional<Rect> click_rect;
};

PreparedMetadata::PreparedMetadata(std::shared_ptr<const json> base, std::unique_ptr<const Additions> additions)
    : base_(std::move(base)), additions_(std::move(additions)) {}

PreparedMetadata::PreparedMetadata(std::shared_ptr<const json> base, Layers layers, std::unique_ptr<const Additions> additions)
    : base_(std::move(base)), additions_(std::move(additions)), layers_(std::move(layers)) {}

json PreparedMetadata::additions_json() const {
    json scratch;
    std::vector<Member> members;
    additions_members(members, scratch);
    json metadata = json::object();
    for (const Member& m : members) metadata[*m.name] = *m.value;
    return metadata;
}

const json* PreparedMetadata::added() const {
    if (additions_) {
        std::call_once(added_built_, [this] {
            auto added = std::make_unique<json>(json::object());
            json& metadata = *added;
            for (const auto& layer : layers_) {
                for (const auto& [name, member] : layer->get_ref<const json::object_t&>()) metadata[name] = member;
            }
            json additions = additions_json();
            for (auto& [name, member] : additions.get_ref<json::object_t&>()) metadata[name] = std::move(member);
            added_ = std::move(added);
        });
    }
    return added_.get();
}

bool PreparedMetadata::members(std::vector<Member>& out, json& scratch) const {
    out.clear();
    if (table_) {
        // The loader keeps a record's entries in name order; the table
        // outlives every record that names it.
        for (std::size_t i = first_; i < first_ + count_; ++i) {
            const json& pair = (*table_)[(*entries_)[i]];
            out.push_back({&pair[0].get_ref<const std::string&>(), &pair[1], true, true});
        }
        std::sort(out.begin(), out.end(), [](const Member& a, const Member& b) { return *a.name < *b.name; });
        return true;
    }
    // The sources in rising precedence, each in name order (JSON objects keep
    // their members sorted): merged, the last source with a name wins.
    struct Source {
        json::object_t::const_iterator at, end;
        bool held, shared;
    };
    thread_local std::vector<Source> sources;
    sources.clear();
    const auto add = [&](const json& object, bool held, bool shared) {
        const auto& members = object.get_ref<const json::object_t&>();
        sources.push_back({members.begin(), members.end(), held, shared});
    };
    if (!additions_ && !added_) {
        if (!value_->is_object()) return false;
        add(*value_, true, false);
    } else {
        if (base_ && base_->is_object()) add(*base_, true, base_.use_count() > 1);
        if (!additions_ && added_) {
            add(*added_, true, false);
        } else {
            for (const auto& layer : layers_) add(*layer, true, layer.use_count() > 1);
        }
    }
    // The compiler's additions win over every source; their few values of
    // their own are written into `scratch`, whose arrays each call reuses.
    thread_local std::vector<Member> additions;
    additions.clear();
    if (additions_) additions_members(additions, scratch);
    std::size_t next_addition = 0;
    for (;;) {
        const std::string* least = nullptr;
        for (const Source& source : sources) {
            if (source.at != source.end && (!least || source.at->first < *least)) least = &source.at->first;
        }
        if (next_addition < additions.size() && (!least || *additions[next_addition].name <= *least)) {
            const Member& added = additions[next_addition++];
            for (Source& source : sources) {
                if (source.at != source.end && source.at->first == *added.name) ++source.at;
            }
            out.push_back(added);
            continue;
        }
        if (!least) break;
        Member winner{};
        for (Source& source : sources) {
            if (source.at == source.end || source.at->first != *least) continue;
            winner = {&source.at->first, &source.at->second, source.held, source.shared};
        }
        const std::string& name = *least;  // in a node that stays as the heads move on
        for (Source& source : sources) {
            if (source.at != source.end && source.at->first == name) ++source.at;
        }
        out.push_back(winner);
    }
    return true;
}

void PreparedMetadata::additions_members(std::vector<Member>& out, json& scratch) const {
    // The names in order, with the values every record shares.
    static const std::string CLICK_RECT = "click_rect", POLICY = "click_region_policy", FULL = "full_button_rect",
                             ROI(meta::NORMALIZED_ROI), BUNDLE = "prepared_bundle_id", ONLY = "prepared_geometry_only",
                             REVISION = "prepared_revision", APPROVED(meta::RUNTIME_CLICK_APPROVED), SOURCE = "source_rect";
    static const json MEASURED = "existing-measured-interior", CENTRAL = "central-half-each-axis", YES = true, NO = false,
                      NONE = nullptr, REVISION_TEXT = PREPARED_ROUTE_REVISION;
    enum Slot { CLICK, FULL_RECT, ROI_RECT, BUNDLE_ID, SOURCE_BOUNDS, SLOTS };
    if (!scratch.is_array() || scratch.size() != SLOTS) {
        scratch = json::array();
        for (int i = 0; i < SLOTS; ++i) scratch.push_back(i == BUNDLE_ID ? json("") : json::array({0.0, 0.0, 0.0, 0.0}));
    }
    const auto numbers = [&](Slot slot, double a, double b, double c, double d) -> const json* {
        json& array = scratch[slot];
        array[0] = a;
        array[1] = b;
        array[2] = c;
        array[3] = d;
        return &array;
    };
    const Additions& a = *additions_;
    const auto rect = [&](Slot slot, const Rect& r) { return numbers(slot, r.left(), r.top(), r.width(), r.height()); };
    out.push_back({&CLICK_RECT, a.click_rect ? rect(CLICK, *a.click_rect) : &NONE, !a.click_rect, !a.click_rect});
    out.push_back({&POLICY, a.measured_interior ? &MEASURED : &CENTRAL, true, true});
    out.push_back({&FULL, rect(FULL_RECT, a.full_button_rect), false, false});
    if (a.normalized_roi) {
        const auto& roi = *a.normalized_roi;
        out.push_back({&ROI, numbers(ROI_RECT, roi[0], roi[1], roi[2], roi[3]), false, false});
    }
    scratch[BUNDLE_ID].get_ref<std::string&>() = *a.bundle_id;
    out.push_back({&BUNDLE, &scratch[BUNDLE_ID], false, false});
    out.push_back({&ONLY, &YES, true, true});
    out.push_back({&REVISION, &REVISION_TEXT, true, true});
    out.push_back({&APPROVED, &NO, true, true});
    if (a.source_rect) {
        const Rect& r = *a.source_rect;
        out.push_back({&SOURCE, numbers(SOURCE_BOUNDS, r.left(), r.top(), r.right(), r.bottom()), false, false});
    }
}

const json& PreparedMetadata::value() const {
    if (table_) {
        std::call_once(built_, [this] {
            auto built = std::make_unique<json>(json::object());
            for (std::size_t i = first_; i < first_ + count_; ++i) {
                const json& pair = (*table_)[(*entries_)[i]];
                (*built)[pair[0].get_ref<const std::string&>()] = pair[1];
            }
            value_ = std::move(built);
        });
    } else if (const json* added = this->added()) {
        std::call_once(built_, [this, added] {
            auto built = std::make_unique<json>(base_ && base_->is_object() ? *base_ : json::object());
            for (const auto& [name, member] : added->items()) (*built)[name] = member;
            value_ = std::move(built);
        });
    }
    return *value_;
}

bool PreparedMetadata::for_each_member(const std::function<void(const std::string&, const json&)>& visit) const {
    const json* overlay = added();
    if (!overlay) {
        const json& whole = value();
        if (!whole.is_object()) return false;
        for (const auto& [name, member] : whole.get_ref<const json::object_t&>()) visit(name, member);
        return true;
    }
    // Both objects are kept in name order: merged, an added member wins.
    static const json::object_t none;
    const json::object_t& base = base_ && base_->is_object() ? base_->get_ref<const json::object_t&>() : none;
    const json::object_t& added = overlay->get_ref<const json::object_t&>();
    auto b = base.begin();
    auto a = added.begin();
    while (b != base.end() || a != added.end()) {
        if (a == added.end() || (b != base.end() && b->first < a->first)) {
            visit(b->first, b->second);
            ++b;
            continue;
        }
        if (b != base.end() && b->first == a->first) ++b;
        visit(a->first, a->second);
        ++a;
    }
    return true;
}

// ---- the metadata table ----

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// A hash under which values with the same canonical text hash alike: an
// integer and an unsigned number of the same value are one value, a float
// is its bits (shortest round-trip text tells every double apart).
std::uint64_t text_hash(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return 1;
        case json::value_t::boolean: return v.get_ref<const json::boolean_t&>() ? 2 : 3;
        case json::value_t::number_integer: return mix(4, static_cast<std::uint64_t>(v.get_ref<const json::number_integer_t&>()));
        case json::value_t::number_unsigned: {
            const std::uint64_t u = v.get_ref<const json::number_unsigned_t&>();
            return mix(u <= static_cast<std::uint64_t>(INT64_MAX) ? 4 : 5, u);
        }
        case json::value_t::number_float: {
            std::uint64_t bits;
            const double d = v.get_ref<const json::number_float_t&>();
            std::memcpy(&bits, &d, sizeof bits);
            return mix(6, bits);
        }
        case json::value_t::string: return mix(7, std::hash<std::string_view>{}(v.get_ref<const json::string_t&>()));
        case json::value_t::array: {
            std::uint64_t h = 8;
            for (const json& item : v.get_ref<const json::array_t&>()) h = mix(h, text_hash(item));
            return h;
        }
        case json::value_t::object: {
            std::uint64_t h = 9;
            for (const auto& [name, item] : v.get_ref<const json::object_t&>()) {
                h = mix(mix(h, std::hash<std::string_view>{}(name)), text_hash(item));
            }
            return h;
        }
        default: return 10;
    }
}

}  // namespace

struct MetadataTable::Held {
    // One distinct (name, value), its own copy.
    struct Entry {
        std::string name;
        json value;
        std::uint32_t index;
    };
    struct Seen {
        std::uint32_t index;
        const std::string* name;
    };
    std::unordered_map<const json*, Seen> at;  // values the records hold, met before
    std::unordered_multimap<std::uint64_t, const Entry*> by_hash;
    std::deque<Entry> entries;
};

MetadataTable::MetadataTable() : held_(std::make_unique<Held>()), scratch_(std::make_unique<json>()) {}
MetadataTable::~MetadataTable() = default;

bool MetadataTable::add(const PreparedMetadata& metadata, std::vector<std::uint32_t>& indices) {
    if (!metadata.members(members_, *scratch_)) return false;
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    for (const PreparedMetadata::Member& m : members_) {
        if (m.shared) {
            const auto it = held_->at.find(m.value);
            if (it != held_->at.end() && (it->second.name == m.name || *it->second.name == *m.name)) {
                indices.push_back(it->second.index);
                continue;
            }
        }
        const std::uint64_t hash = mix(std::hash<std::string_view>{}(*m.name), text_hash(*m.value));
        const Held::Entry* found = nullptr;
        for (auto [i, end] = held_->by_hash.equal_range(hash); i != end && !found; ++i) {
            if (i->second->name == *m.name && base::same_canonical_text(i->second->value, *m.value)) found = i->second;
        }
        if (!found) {
            text_.clear();
            text_ += '[';
            base::append_canonical_text(text_, *m.name, style);
            text_ += ',';
            base::append_canonical(text_, *m.value, style);
            text_ += ']';
            found = &held_->entries.emplace_back(Held::Entry{*m.name, *m.value, static_cast<std::uint32_t>(entries_.size())});
            entries_.push_back(text_);
            held_->by_hash.emplace(hash, found);
        }
        if (m.shared) held_->at[m.value] = {found->index, m.name};
        indices.push_back(found->index);
    }
    return true;
}

PreparedRecord::PreparedRecord(Rect rect, std::optional<Rect> click_rect, std::optional<Rect> ocr_rect, bool visible,
                               bool enabled, json metadata)
    : PreparedRecord(rect, click_rect, ocr_rect, visible, enabled,
                     std::make_shared<const PreparedMetadata>(std::move(metadata))) {}

PreparedRecord::PreparedRecord(Rect rect, std::optional<Rect> click_rect, std::optional<Rect> ocr_rect, bool visible,
                               bool enabled, std::shared_ptr<const PreparedMetadata> metadata)
    : rect_(rect),
      click_rect_(click_rect),
      ocr_rect_(ocr_rect),
      visible_(visible),
      enabled_(enabled),
      metadata_(std::move(metadata)) {}

bool PreparedRecord::operator==(const PreparedRecord& other) const {
    return rect_ == other.rect_ && click_rect_ == other.click_rect_ && ocr_rect_ == other.ocr_rect_ &&
           visible_ == other.visible_ && enabled_ == other.enabled_ && metadata() == other.metadata();
}

const PreparedRecord* find_prepared_role(const PreparedBundle& bundle, std::string_view role) {
    for (const auto& [name, record] : bundle) {
        if (name == role) return &record;
    }
    return nullptr;
}

// ---- selectors ----

namespace {

// A text as a JSON string: directly when it needs no escapes (scene and
// parameter names always), else through the canonical writer.
void append_text(std::string& out, std::string_view text, const base::CanonicalStyle& style) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
    });
    if (!plain) {
        base::append_canonical(out, json(text), style);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// The key text of one value, as dump_canonical writes its atom.
void append_atom(std::string& out, const json& v, const base::CanonicalStyle& style) {
    if (v.is_number()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) throw LayoutError("unregistered prepared selector value");
        base::append_float(out, d);
    } else if (v.is_array()) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ',';
            append_atom(out, v[i], style);
        }
        out += ']';
    } else if (v.is_string()) {
        append_text(out, v.get_ref<const std::string&>(), style);
    } else if (v.is_null() || v.is_boolean()) {
        out += v.is_null() ? "null" : v.get<bool>() ? "true" : "false";
    } else {
        throw LayoutError("unregistered prepared selector value");
    }
}

// One caller parameter still in play: its name and value (a value the
// scene rules replaced lives in `replaced`).
struct Param {
    std::string_view name;
    const json* value;
    bool dropped = false;
};

// The caller's parameters in ascending name order (a JSON object keeps its
// members sorted), each dropped once it is checked and leaves the key.
class SelectorParams {
public:
    explicit SelectorParams(const json& state) {
        if (state.is_object()) {
            params_.reserve(state.size());
            for (auto it = state.begin(); it != state.end(); ++it) params_.push_back({it.key(), &*it});
        }
    }
    Param* find(std::string_view name) {
        for (Param& p : params_) {
            if (!p.dropped && p.name == name) return &p;
        }
        return nullptr;
    }
    const Param* find(std::string_view name) const { return const_cast<SelectorParams*>(this)->find(name); }
    // Adds a parameter the caller left out, in its place in the order.
    void insert(std::string_view name, const json* value) {
        params_.push_back({name, value});
        std::sort(params_.begin(), params_.end(), [](const Param& a, const Param& b) { return a.name < b.name; });
    }
    std::vector<Param>::iterator begin() { return params_.begin(); }
    std::vector<Param>::iterator end() { return params_.end(); }
    std::vector<Param>::const_iterator begin() const { return params_.begin(); }
    std::vector<Param>::const_iterator end() const { return params_.end(); }

private:
    std::vector<Param> params_;
};

// Parameters that describe the current state without choosing a variant:
// the neutral scene's role, the current-state flags, the enabled roles and
// the descriptive bases.
void drop_descriptions(SelectorParams& params, const std::string& scene) {
    if (scene == "ui.neutral") {
        if (Param* role = params.find("role")) {
            if (!role->value->is_string() || !listed(NEUTRAL_ROLES, role->value->get_ref<const std::string&>())) {
                throw LayoutError("unknown authored neutral role");
            }
            role->dropped = true;
        }
    }
    for (Param& p : params) {
        if (listed(CURRENT_STATE_FLAGS, p.name)) {
            if (!p.value->is_boolean()) throw LayoutError("current-state flag must be boolean: " + std::string(p.name));
            p.dropped = true;
        } else if (p.name == "enabled_roles") {
            const bool texts = p.value->is_array() && std::all_of(p.value->begin(), p.value->end(),
                                                                  [](const json& v) { return v.is_string(); });
            if (!texts) throw LayoutError("enabled_roles must be semantic role IDs");
            p.dropped = true;
        } else if (p.name == "order_basis" || p.name == "branch_basis") {
            if (!p.value->is_string()) throw LayoutError(std::string(p.name) + " must be descriptive text");
            p.dropped = true;
        }
    }
}

// Constants the scene rules add on top of the declared ones.
struct SceneConstants {
    const std::vector<std::string>* ordered_ids = nullptr;
    const char* module = nullptr;
};

// The scene's own rules: the catalog list a list scene stands for, the
// Goddess module and its default destination (written to `destination`,
// which the parameters then point at), the module of the Abyss and
// Vanguard scenes and the result screen's module and party flag.
SceneConstants scene_rules(const SelectorTables& tables, const std::string& scene, const json& defaults,
                           SelectorParams& params, json& destination) {
    SceneConstants out;
    if (scene == "processing.recipes") {
        const Param* facility = params.find("facility_id");
        const auto recipes = facility && facility->value->is_string()
                                 ? tables.recipes.find(facility->value->get_ref<const std::string&>())
                                 : tables.recipes.end();
        if (recipes == tables.recipes.end()) throw LayoutError("prepared recipe list needs its catalog facility");
        out.ordered_ids = &recipes->second;
        if (tables.orientation == "portrait") {
            if (!params.find("queue_count")) throw LayoutError("prepared portrait recipe list needs current queue_count");
        } else if (Param* count = params.find("queue_count")) {
            const auto value = base::integer_value(*count->value);
            if (!value || *value < 1 || *value > 7) throw LayoutError("queue_count must be1..7");
            count->dropped = true;  // landscape recipe lists do not depend on it
        }
    } else if (scene == "gather.items") {
        const Param* category = params.find("category_id");
        const auto nodes = category && category->value->is_string()
                               ? tables.gather.find(category->value->get_ref<const std::string&>())
                               : tables.gather.end();
        if (nodes == tables.gather.end()) throw LayoutError("prepared gather list needs its catalog category");
        out.ordered_ids = &nodes->second;
    } else if (starts_with(scene, "goddess.")) {
        const Param* given = params.find("module");
        const json* module_default = base::find_member(defaults, "module");
        static const json DUNGEON = "dungeon";
        const json& module = given ? *given->value : module_default ? *module_default : DUNGEON;
        if (module != "dungeon" && module != "deep") throw LayoutError("prepared Goddess module must be normal/deep");
        if (scene == "goddess.list") {
            Param* named = params.find("destination_name");
            if (named && !named->value->is_string()) throw LayoutError("destination_name must be text");
            if (!named || named->value->get_ref<const std::string&>().empty()) {
                destination = module == "dungeon" ? "룬다" : "페카 고분 심층";
                if (named) {
                    named->value = &destination;
                } else {
                    params.insert("destination_name", &destination);
                }
            }
        }
    } else if (starts_with(scene, "abyss.")) {
        out.module = "abyss";
    } else if (starts_with(scene, "vanguard.")) {
        out.module = "vanguard";
    } else if (scene == "dungeon.result") {
        if (Param* module = params.find("module")) {
            if (!module->value->is_string() || !listed(RESULT_MODULES, module->value->get_ref<const std::string&>())) {
                throw LayoutError("unknown result module");
            }
            module->dropped = true;
        }
        const Param* party = params.find("party_info_present");
        if (party && !party->value->is_null() && !party->value->is_boolean()) {
            throw LayoutError("party_info_present must be boolean or explicitly unknown");
        }
    }
    return out;
}

// A repeated constant must keep its value; it never enters the key. What
// is left must be a declared parameter.
void drop_constants(SelectorParams& params, const json& constants, const SceneConstants& added, const json& defaults) {
    for (Param& p : params) {
        if (p.dropped) continue;
        const json* fixed = nullptr;
        json extra;
        if (p.name == "ordered_ids" && added.ordered_ids) {
            extra = *added.ordered_ids;
            fixed = &extra;
        } else if (p.name == "module" && added.module) {
            extra = added.module;
            fixed = &extra;
        } else {
            fixed = base::find_member(constants, p.name);
        }
        if (!fixed) continue;
        if (atom(*p.value) != atom(*fixed)) throw LayoutError("unregistered prepared geometry override: " + std::string(p.name));
        p.dropped = true;
    }
    std::string unknown;
    for (const Param& p : params) {
        if (p.dropped || defaults.contains(p.name)) continue;
        if (!unknown.empty()) unknown += ", ";
        unknown += p.name;
    }
    if (!unknown.empty()) throw LayoutError("unregistered prepared selector: " + unknown);
}

// The defaults overlaid with the caller's values, checked and written in
// ascending name order.
std::string selector_text(const std::string& scene, const json& defaults, const SelectorParams& params) {
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    std::string text;
    text.reserve(64 + 24 * defaults.size());
    text += '[';
    append_text(text, scene, style);
    text += ",[";
    bool first = true;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        const std::string& name = it.key();
        const Param* given = params.find(name);
        const json& value = given ? *given->value : *it;
        if (it->is_boolean() && !value.is_boolean()) {
            throw LayoutError("prepared geometry flag must be boolean: " + name);
        }
        if (listed(COUNT_PARAMETERS, name) && !value.is_null() && !base::is_integer(value)) {
            throw LayoutError("prepared count must be integer: " + name);
        }
        if (listed(OFFSET_PARAMETERS, name) && (!base::is_finite_number(value) || value.get<double>() < 0)) {
            throw LayoutError("prepared scroll offset must be finite and nonnegative");
        }
        if (!first) text += ',';
        first = false;
        text += '[';
        append_text(text, name, style);
        text += ',';
        append_atom(text, value, style);
        text += ']';
    }
    text += "]]";
    return text;
}

}  // namespace

SelectorKey normalise_selector(const SelectorTables& tables, std::string_view named_scene, const json& state) {
    const std::string scene = named_scene == "popup" ? std::string("popup.dismiss") : std::string(named_scene);
    const json* declared = tables.defaults ? base::find_member(*tables.defaults, scene) : nullptr;
    if (!declared) throw LayoutError("unregistered prepared scene: " + scene);
    if (!state.is_null() && !state.is_object()) throw LayoutError("unregistered prepared selector value");
    const json& defaults = *declared;
    SelectorParams params(state);
    drop_descriptions(params, scene);
    const json& constants = scene_table(tables.constants, scene);
    json replaced_destination;
    const SceneConstants added = scene_rules(tables, scene, defaults, params, replaced_destination);
    drop_constants(params, constants, added, defaults);
    return {scene, selector_text(scene, defaults, params)};
}

// ---- click areas and record normalisation ----

std::optional<Rect> central_click_rect(const RuleSnapshot& rules, const Rect& rect) {
    if (rect.width() <= 2 || rect.height() <= 2) return std::nullopt;
    const double inset = execution_rules::number(rules, "coordinates.click_inset_fraction", 0.25);
    if (!(inset >= 0 && inset < 0.5)) throw LayoutError("button click inset must be in [0,.5)");
    return Rect(rect.left() + rect.width() * inset, rect.top() + rect.height() * inset,
                rect.width() * (1 - 2 * inset), rect.height() * (1 - 2 * inset));
}

SourceRows source_rows(const RoleGeometries& rows) {
    SourceRows out;
    out.reserve(rows.size());
    for (const auto& [role, g] : rows) out.push_back({role, g, std::nullopt, false});
    return out;
}

SourceRows source_rows(RoleGeometries&& rows) {
    SourceRows out;
    out.reserve(rows.size());
    for (auto& [role, g] : std::move(rows).take_rows()) out.push_back({std::move(role), std::move(g), std::nullopt, false});
    return out;
}

SourceRows source_rows(const LifeRouteGeometries& rows) {
    SourceRows out;
    out.reserve(rows.size());
    for (const auto& [role, g] : rows) out.push_back({role, g, g.visible_rect(), true});
    return out;
}

namespace {

// A member of a row's metadata as its record will carry it: from the last
// layer that has it, else from the geometry's own object.
const json* source_member(const SourceRow& row, const json& source, std::string_view name) {
    for (auto layer = row.layers.rbegin(); layer != row.layers.rend(); ++layer) {
        if (const json* found = base::find_member(**layer, name)) return found;
    }
    return base::find_member(source, name);
}

}  // namespace

PreparedBundle standard_records(const RuleSnapshot& rules, const SourceRows& rows, std::string_view bundle_id, const CanvasContext* context) {
    return standard_records(rules, SourceRows(rows), bundle_id, context);
}

PreparedBundle standard_records(const RuleSnapshot& rules, SourceRows&& rows, std::string_view bundle_id, const CanvasContext* context) {
    PreparedBundle out;
    out.reserve(rows.size());
    // A pool holds thousands of records and most are never asked for their
    // metadata: the members added here stay typed until they are.
    const auto id = std::make_shared<const std::string>(bundle_id);
    for (SourceRow& row : rows) {
        const RoleGeometry& g = row.geometry;
        Rect rect = g.rect();
        // The source's object is kept as it is; only the members added here
        // are new (see PreparedMetadata).
        static const json no_members = json::object();
        const json& source = g.metadata().is_object() ? g.metadata() : no_members;
        std::optional<Rect> source_rect;
        std::optional<std::array<double, 4>> roi;
        const bool visible = g.visible();
        bool enabled = g.enabled();
        if (row.life && visible && row.visible_rect) {
            source_rect = rect;
            rect = *row.visible_rect;
        }
        if (context && g.ocr_rect()) {
            roi = context->viewport().rect_to_normalized(*g.ocr_rect());
        }
        if (g.carried_role()) {
            // The dungeon calculators are never given enabled roles, so their
            // own flag says nothing; geometry decides.
            const json* full = source_member(row, source, meta::FULLY_VISIBLE);
            const json* actuator = source_member(row, source, meta::ACTUATOR);
            const json* source_enabled = source_member(row, source, meta::SOURCE_ENABLED);
            enabled = visible && full && *full == true && (!actuator || *actuator == true) &&
                      (!source_enabled || *source_enabled == true);
        }
        std::optional<Rect> interior = rect;
        if (const json* given = source_member(row, source, meta::SOURCE_CLICK_INTERIOR)) {
            if (!interior_of(*given, interior)) throw LayoutError("prepared click interior is invalid: " + row.role);
        }
        if (interior) interior = interior->intersection(rect);
        const json* measured = source_member(row, source, meta::MEASURED_FIXED_INTERIOR);
        const bool is_measured = measured && *measured == true;
        std::optional<Rect> click;
        if (visible && enabled && interior) click = is_measured ? rect : central_click_rect(rules, *interior);
        auto added = std::make_unique<const PreparedMetadata::Additions>(
            PreparedMetadata::Additions{id, source_rect, roi, rect, is_measured, click});
        std::shared_ptr<const json> base = g.metadata().is_object() ? g.shared_metadata() : nullptr;
        out.emplace_back(std::move(row.role),
                         PreparedRecord(rect, click, g.ocr_rect(), visible, enabled,
                                        std::make_shared<const PreparedMetadata>(std::move(base), std::move(row.layers),
                                                                                 std::move(added))));
    }
    return out;
}

// ---- the pool ----

namespace {

std::atomic<std::uint64_t> next_route_pool_identity{1};

// Writes a selector as bytes that tell every type and bit of its state
// apart: an integer 1 is not the float 1.0, 0.0 is not -0.0, texts and names
// are length-prefixed. Two selectors with the same bytes are the same to
// anything normalisation can look at. Writes into a buffer it does not grow:
// `fits` turns false when the bytes run past its end.
class RouteSelectorWriter {
public:
    RouteSelectorWriter(char* begin, char* end) : begin_(begin), at_(begin), end_(end) {}

    bool fits() const { return fits_; }
    std::string_view written() const { return {begin_, static_cast<std::size_t>(at_ - begin_)}; }

    template <typename T>
    void raw(const T& value) {
        bytes(&value, sizeof(T));
    }
    void text(std::string_view value) {
        raw(static_cast<std::uint32_t>(value.size()));
        bytes(value.data(), value.size());
    }
    // False for a value no selector may carry (binary), which is then
    // never remembered.
    bool state(const json& v) {
        raw(static_cast<std::uint8_t>(v.type()));
        switch (v.type()) {
            case json::value_t::null: return true;
            case json::value_t::boolean: raw(static_cast<std::uint8_t>(v.get_ref<const json::boolean_t&>())); return true;
            case json::value_t::number_integer: raw(v.get_ref<const json::number_integer_t&>()); return true;
            case json::value_t::number_unsigned: raw(v.get_ref<const json::number_unsigned_t&>()); return true;
            case json::value_t::number_float: raw(v.get_ref<const json::number_float_t&>()); return true;
            case json::value_t::string: text(v.get_ref<const json::string_t&>()); return true;
            case json::value_t::array: {
                const auto& items = v.get_ref<const json::array_t&>();
                raw(static_cast<std::uint32_t>(items.size()));
                for (const json& item : items) {
                    if (!state(item)) return false;
                }
                return true;
            }
            case json::value_t::object: {
                const auto& members = v.get_ref<const json::object_t&>();
                raw(static_cast<std::uint32_t>(members.size()));
                for (const auto& [name, item] : members) {
                    text(name);
                    if (!state(item)) return false;
                }
                return true;
            }
            default: return false;
        }
    }

private:
    void bytes(const void* data, std::size_t size) {
        if (static_cast<std::size_t>(end_ - at_) < size) {
            fits_ = false;
            return;
        }
        std::memcpy(at_, data, size);
        at_ += size;
    }

    char* begin_;
    char* at_;
    char* end_;
    bool fits_ = true;
};

// A quick hash of a selector's bytes; it only picks a slot.
std::uint64_t route_selector_hash(std::string_view bytes) {
    constexpr std::uint64_t K = 0x9e3779b97f4a7c15ULL;
    std::uint64_t a = bytes.size();
    std::uint64_t b = K;
    std::size_t i = 0;
    for (; i + 16 <= bytes.size(); i += 16) {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, bytes.data() + i, 8);
        std::memcpy(&y, bytes.data() + i + 8, 8);
        a = (a ^ x) * K;
        b = (b ^ y) * K;
    }
    std::uint64_t tail = 0;
    for (; i < bytes.size(); ++i) tail = (tail << 8) | static_cast<unsigned char>(bytes[i]);
    a = (a ^ tail) * K;
    const std::uint64_t h = a ^ (b >> 29) ^ (b << 7);
    return h ^ (h >> 32);
}

}  // namespace

PreparedRouteGeometry::Identity::Identity() : value_(next_route_pool_identity.fetch_add(1)) {}
PreparedRouteGeometry::Identity::Identity(const Identity&) : Identity() {}
PreparedRouteGeometry::Identity::Identity(Identity&& other) noexcept : Identity() { other.value_ = Identity().value_; }
PreparedRouteGeometry::Identity& PreparedRouteGeometry::Identity::operator=(const Identity& other) {
    if (this != &other) value_ = Identity().value_;
    return *this;
}
PreparedRouteGeometry::Identity& PreparedRouteGeometry::Identity::operator=(Identity&& other) noexcept {
    if (this != &other) {
        value_ = Identity().value_;
        other.value_ = Identity().value_;
    }
    return *this;
}

PreparedRouteGeometry::PreparedRouteGeometry(Parts parts) : parts_(std::move(parts)) {
    bundle_at_.reserve(parts_.bundles.size());
    unavailable_at_.reserve(parts_.unavailable.size());
    at_key_.reserve(parts_.index.size());
    for (std::size_t i = 0; i < parts_.bundles.size(); ++i) bundle_at_.emplace(parts_.bundles[i].first, i);
    for (std::size_t i = 0; i < parts_.unavailable.size(); ++i) unavailable_at_.emplace(parts_.unavailable[i].first, i);
    for (const auto& [key, id] : parts_.index) {
        const auto compiled = bundle_at_.find(id);
        const auto refused = unavailable_at_.find(id);
        at_key_.emplace(key, Located{&id, compiled == bundle_at_.end() ? nullptr : parts_.bundles[compiled->second].second.get(),
                                     refused == unavailable_at_.end() ? nullptr : &parts_.unavailable[refused->second].second});
    }
}

PreparedBundlePtr PreparedRouteGeometry::find_bundle(std::string_view id) const {
    const auto it = bundle_at_.find(std::string(id));
    return it == bundle_at_.end() ? nullptr : parts_.bundles[it->second].second;
}

const std::string* PreparedRouteGeometry::unavailable_reason(std::string_view id) const {
    const auto it = unavailable_at_.find(std::string(id));
    return it == unavailable_at_.end() ? nullptr : &parts_.unavailable[it->second].second;
}

const PreparedRouteGeometry::Located& PreparedRouteGeometry::locate(std::string_view scene, const json& state) const {
    // A selector is remembered as this pool's number, the scene and the
    // state's bytes, in the slot its hash picks; the newest selector wins a
    // slot. Only selectors whose key was compiled, and whose bytes fit the
    // buffer, are kept: any other is normalised (and refused) anew each time.
    struct Remembered {
        std::string selector;  // empty: free
        const Located* located = nullptr;
    };
    constexpr std::size_t SLOTS = 64;
    constexpr std::size_t LONGEST = 2048;
    thread_local std::array<Remembered, SLOTS> remembered;
    thread_local std::array<char, LONGEST> buffer;

    RouteSelectorWriter writer(buffer.data(), buffer.data() + buffer.size());
    writer.raw(identity_.value());
    writer.text(scene);
    const bool keep = writer.state(state) && writer.fits();
    const std::string_view selector = writer.written();
    Remembered* slot = keep ? &remembered[route_selector_hash(selector) % SLOTS] : nullptr;
    if (slot && slot->selector == selector) return *slot->located;

    const SelectorKey key = normalise_selector(parts_.tables, scene, state);
    const auto it = at_key_.find(key.text);
    if (it == at_key_.end()) throw LayoutError("variant was not prepared for " + std::string(scene));
    if (slot) {
        slot->selector.clear();  // stays free if the copy below throws
        slot->located = &it->second;
        slot->selector = selector;
    }
    return it->second;
}

std::string PreparedRouteGeometry::bundle_id(std::string_view scene, const json& state) const {
    return *locate(scene, state).id;
}

const PreparedBundle& PreparedRouteGeometry::bundle(std::string_view scene, const json& state) const {
    const Located& at = locate(scene, state);
    if (!at.bundle && !at.reason) throw LayoutError("variant was not prepared for " + std::string(scene));
    if (!at.bundle) throw LayoutError("prepared variant unavailable: " + *at.reason);
    return *at.bundle;
}

// ---- the compiler ----

RouteCompiler::RouteCompiler(const CanvasContext& context, const RuleSnapshot& rule_snapshot, RuleDocuments documents,
                             const RulePack& processing_rules, const Catalog& catalog)
    : context_(context),
      rule_snapshot_(rule_snapshot),
      documents_(std::move(documents)),
      rules_(processing_rules),
      catalog_(catalog),
      ocr_crops_(std::make_unique<DungeonOcrCrops>()),
      defaults_(std::make_shared<json>(json::object())),
      constants_(std::make_shared<json>(json::object())) {
    const OrderedJson& processing = catalog.processing_catalog();
    for (const auto& group : processing.at("groups")) {
        facilities_.push_back(group.at("id").get<std::string>());
        recipes_.emplace_back(facilities_.back(), std::vector<std::string>{});
    }
    for (const auto& recipe : processing.at("recipes")) {
        RecipeRow row{recipe.at("id").get<std::string>(), recipe.at("group").get<std::string>()};
        const auto it = std::find_if(recipes_.begin(), recipes_.end(), [&](const auto& p) { return p.first == row.group; });
        if (it == recipes_.end()) {
            throw std::runtime_error("processing catalog recipe names an unknown facility: " + row.id);
        }
        it->second.push_back(row.id);
        recipe_rows_.push_back(std::move(row));
    }
    for (const auto& group : catalog.gather_catalog().at("groups")) {
        std::vector<std::string> nodes;
        for (const auto& node : group.at("nodes")) nodes.push_back(node.at("id").get<std::string>());
        gather_.emplace_back(group.at("id").get<std::string>(), std::move(nodes));
    }
    tables_.defaults = defaults_;
    tables_.constants = constants_;
    for (const auto& [id, recipes] : recipes_) tables_.recipes.emplace(id, recipes);
    for (const auto& [id, nodes] : gather_) tables_.gather.emplace(id, nodes);
    tables_.orientation = context_.landscape() ? "landscape" : "portrait";
}

RouteCompiler::~RouteCompiler() = default;

void RouteCompiler::set_result_rules(const ResultLayoutRules& rules) {
    result_rules_ = std::make_unique<ResultLayoutRules>(rules);
}

const std::vector<std::string>& RouteCompiler::recipes_of(std::string_view facility) const {
    static const std::vector<std::string> NONE;
    for (const auto& [id, recipes] : recipes_) {
        if (id == facility) return recipes;
    }
    return NONE;
}

void RouteCompiler::declare(const std::string& scene, const json& defaults, const json& constants) {
    (*defaults_)[scene] = defaults.is_null() ? json::object() : defaults;
    (*constants_)[scene] = constants.is_null() ? json::object() : constants;
}

void RouteCompiler::declare(const std::string& scene) { declare(scene, json::object(), json::object()); }

SelectorKey RouteCompiler::plan_selector(std::string_view scene, const json& state) const {
    return normalise_selector(tables_, scene, state);
}

bool RouteCompiler::attempted(std::string_view scene, const json& state) const {
    return id_of_key_.count(plan_selector(scene, state).text) != 0;
}

PreparedBundlePtr RouteCompiler::add(std::string_view scene, const json& state, const std::function<SourceRows()>& produce) {
    const SelectorKey key = plan_selector(scene, state);
    if (const auto known = id_of_key_.find(key.text); known != id_of_key_.end()) {
        const auto at = bundle_at_.find(known->second);
        return at == bundle_at_.end() ? nullptr : bundles_[at->second].second;
    }
    const std::string id = bundle_name(key);
    id_of_key_.emplace(key.text, id);
    index_.emplace_back(key.text, id);
    try {
        SourceRows rows = produce();
        // The enrichers add observation-only reading records to the scenes
        // they know and keep every given record as it is. They read the rows
        // as one variant's records: the rows lend them their names and
        // geometry and take them back afterwards.
        RoleGeometries plain;
        for (SourceRow& row : rows) plain.add(std::move(row.role), std::move(row.geometry));
        RoleGeometries added = dungeon_ocr_rows(context_, key.scene, plain, ocr_crops_.get());
        if (key.scene == "common.observe" || key.scene.rfind("snack.", 0) == 0) {
            // The common crops serve other scenes than the dungeon ones, so
            // they are made from the given rows alone.
            for (auto& [role, g] : enrich_common_ocr(context_, documents_, key.scene, state, plain).take_rows()) {
                if (!plain.find(role)) added.add(std::move(role), std::move(g));
            }
        }
        std::vector<RoleGeometries::Row> lent = std::move(plain).take_rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].role = std::move(lent[i].first);
            rows[i].geometry = std::move(lent[i].second);
        }
        for (auto& [role, g] : std::move(added).take_rows()) rows.push_back({std::move(role), std::move(g), std::nullopt, false});
        auto bundle = std::make_shared<const PreparedBundle>(standard_records(rule_snapshot_, std::move(rows), id, &context_));
        bundle_at_.emplace(id, bundles_.size());
        bundles_.emplace_back(id, bundle);
        return bundle;
    } catch (const LayoutError& e) {
        unavailable_.emplace_back(id, e.what());
        return nullptr;
    }
}

PreparedBundlePtr RouteCompiler::life(std::string_view scene, const json& state) {
    return add(scene, state, [&] {
        return source_rows(resolve_life_scene(context_, documents_, scene, state, &rules_, result_rules_.get()));
    });
}

PreparedBundlePtr RouteCompiler::dungeon(std::string_view scene, const json& state, bool scroll) {
    return add(scene, state, [&] {
        json inputs = state;
        const std::string module = inputs.value("module", std::string());
        inputs.erase("module");
        RoleGeometries rows = calculate_dungeon_geometry(context_, documents_, scene, module, {}, SceneInputs(inputs));
        if (scroll) rows = goddess_scroll_plans(context_, scene, state, rows);
        return source_rows(std::move(rows));
    });
}

PreparedRouteGeometry RouteCompiler::plan() const {
    PreparedRouteGeometry::Parts parts;
    parts.bundles = bundles_;
    parts.unavailable = unavailable_;
    parts.index = index_;
    parts.tables = tables_;
    // The pool keeps its own frozen copies of the declarations.
    parts.tables.defaults = std::make_shared<const json>(*defaults_);
    parts.tables.constants = std::make_shared<const json>(*constants_);
    return PreparedRouteGeometry(std::move(parts));
}

PreparedRouteGeometry RouteCompiler::take_plan() {
    PreparedRouteGeometry::Parts parts;
    parts.bundles = std::move(bundles_);
    parts.unavailable = std::move(unavailable_);
    parts.index = std::move(index_);
    // The pool keeps the declarations as they are now: nothing declares
    // after this.
    parts.tables = std::move(tables_);
    parts.tables.defaults = std::move(defaults_);
    parts.tables.constants = std::move(constants_);
    bundles_.clear();
    unavailable_.clear();
    index_.clear();
    id_of_key_.clear();
    bundle_at_.clear();
    return PreparedRouteGeometry(std::move(parts));
}

}  // namespace mini_torvek
