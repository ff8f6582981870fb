#include "mini_torvek/coords/prepared_geometry_cache.hpp"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <regex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/layout/source_main_menu.hpp"
#include "mini_torvek/layout/ui_rule_pack.hpp"
#include "mini_torvek/store/execution_rule_document.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// A gzip member that ends early, and one whose bytes are not deflate data.
class GzipTruncated : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class GzipDamaged : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void cache_refuse(const std::string& message) { throw std::invalid_argument(message); }

bool hex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// "<64 hex>.json.gz"
bool document_name(const std::string& name) {
    constexpr std::string_view suffix = ".json.gz";
    return name.size() == 64 + suffix.size() && name.ends_with(suffix) && hex64(std::string_view(name).substr(0, 64));
}

bool integer_value(const json& v, std::int64_t wanted) {
    return (v.is_number_integer() || v.is_number_unsigned()) && v.get<std::int64_t>() == wanted;
}


// Checks every "$rect" object of a parsed document and the nesting the
// parser already bounded.
void check_cache_values(const json& v) {
    if (v.is_object()) {
        if (const auto it = v.find("$rect"); it != v.end()) {
            if (v.size() != 1) cache_refuse("duplicate cache key");
            const json& numbers = *it;
            const bool ok = numbers.is_array() && numbers.size() == 4 &&
                            std::all_of(numbers.begin(), numbers.end(), [](const json& n) { return n.is_number(); });
            if (!ok) cache_refuse("invalid cached rectangle");
            return;
        }
        for (const auto& [key, member] : v.items()) check_cache_values(member);
    } else if (v.is_array()) {
        for (const json& member : v) check_cache_values(member);
    }
}


json string_lists(const std::map<std::string, std::vector<std::string>, std::less<>>& lists) {
    json out = json::object();
    for (const auto& [name, items] : lists) out[name] = items;
    return out;
}

std::map<std::string, std::vector<std::string>, std::less<>> string_lists_of(const json& v) {
    std::map<std::string, std::vector<std::string>, std::less<>> out;
    for (const auto& [name, items] : v.items()) out[name] = items.get<std::vector<std::string>>();
    return out;
}

json resource_digests(const fs::path& root) {
    json out = json::object();
    for (const auto& [folder, prefix] : {std::pair<fs::path, std::string>{root, ""},
                                         std::pair<fs::path, std::string>{root / "ui-rules", "ui-rules/"}}) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const fs::path& p = entry.path();
            if (p.extension() != ".json" || !entry.is_regular_file()) continue;
            out[prefix + p.filename().string()] = base::file_sha256(p);
        }
    }
    return out;
}

json menu_state_json(const MenuStateAt& menu) {
    SceneInputs state = menu.state;
    json inputs = json::object();
    for (const char* name : {"banner_enabled", "weca_visible", "visible_top_ids", "visible_main_ids",
                             "visible_content_ids", "scroll_offset"}) {
        if (std::optional<json> value = state.take(name)) inputs[name] = *value;
    }
    return {{"state", inputs},
            {"source_state_sha256", menu.source_state_sha256},
            {"source_state_revision", menu.source_state_revision ? *menu.source_state_revision : json(nullptr)}};
}

}  // namespace

// ---- forms ----

std::string_view cache_error_kind(const std::exception& error) {
    if (const auto* j = dynamic_cast<const base::JsonError*>(&error)) {
        return j->fault() == base::JsonFault::unreadable ? CACHE_OS_ERROR : CACHE_VALUE_ERROR;
    }
    if (dynamic_cast<const GzipTruncated*>(&error)) return CACHE_EOF_ERROR;
    if (dynamic_cast<const GzipDamaged*>(&error)) return CACHE_DECOMPRESSION_ERROR;
    if (dynamic_cast<const std::system_error*>(&error)) return CACHE_OS_ERROR;
    if (dynamic_cast<const nlohmann::json::type_error*>(&error)) return "TypeError";
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&error)) return "KeyError";
    if (dynamic_cast<const nlohmann::json::exception*>(&error)) return CACHE_VALUE_ERROR;
    if (dynamic_cast<const std::invalid_argument*>(&error)) return CACHE_VALUE_ERROR;
    if (dynamic_cast<const std::out_of_range*>(&error)) return "KeyError";
    if (dynamic_cast<const std::runtime_error*>(&error)) return "RuntimeError";
    return "Exception";
}

std::string cache_canonical(const json& value) {
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    return base::dump_canonical(value, style);
}

std::string gzip_compress(std::string_view data) {
    z_stream z{};
    // windowBits 15 + 16: a gzip wrapper; deflateInit2 writes mtime 0 and no name.
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip compressor unavailable");
    }
    std::string out;
    out.resize(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
    out.resize(produced);
    return out;
}

std::string gzip_decompress(std::string_view data, std::size_t limit) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw std::runtime_error("gzip decompressor unavailable");
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    // The member's last four bytes give its size (modulo 2^32): room for it
    // at once, within the limit, saves growing the text as it comes.
    if (data.size() >= 18) {
        const auto* tail = reinterpret_cast<const unsigned char*>(data.data() + data.size() - 4);
        const std::size_t stated = tail[0] | (tail[1] << 8) | (tail[2] << 16) | (static_cast<std::size_t>(tail[3]) << 24);
        out.reserve(std::min(stated, limit) + 1);
    }
    char chunk[65536];
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        const int rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = sizeof chunk - z.avail_out;
        if (out.size() + produced > limit) cache_refuse("cached geometry is too large");
        out.append(chunk, produced);
        if (rc == Z_STREAM_END) {
            if (z.avail_in != 0) throw GzipDamaged("trailing bytes after the gzip member");
            return out;
        }
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) throw GzipDamaged("invalid gzip data");
        if (rc == Z_MEM_ERROR) throw std::runtime_error("gzip decompressor out of memory");
        if (rc == Z_BUF_ERROR || (z.avail_in == 0 && produced == 0)) {
            throw GzipTruncated("compressed file ended before the end-of-stream marker was reached");
        }
    }
}

// ---- the calculator fingerprint ----

std::string calculator_fingerprint(const ComponentDigests& table) {
    static const char* const NAMED[] = {"catalog",           "coordinates",         "dungeon_profiles",
                                        "execution_geometry", "execution_rules",     "fullscreen_popup_layout",
                                        "gather_geometry",   "half_window_data",    "interaction_regions",
                                        "prepared_route_geometry", "prepared_geometry_cache", "route_geometry",
                                        "snack",             "ui_layout"};
    std::set<std::string, std::less<>> names(std::begin(NAMED), std::end(NAMED));
    for (const auto& [name, digest] : table) {
        if (name.starts_with("source_") || name.starts_with("fixed_") || name.starts_with("ui_rule_")) names.insert(name);
    }
    std::string fed(CALCULATOR_REVISION);
    for (const std::string& name : names) {
        const auto it = table.find(name);
        if (it == table.end()) cache_refuse("calculator module fingerprint unavailable: " + name);
        if (!hex64(it->second)) cache_refuse("bundled calculator fingerprint unavailable: " + name);
        fed += name;
        fed += base::from_hex(it->second);
    }
    return base::sha256_hex(fed);
}

std::string calculator_fingerprint() { return calculator_fingerprint(calculator_component_digests()); }

// ---- versions and identities ----

bool valid_calculation_version(const json& version) {
    static const char* const FIELDS[] = {"id", "calculator_revision", "prepared_revision", "rule_pack_revision",
                                         "execution_revision"};
    if (!version.is_object() || version.size() != std::size(FIELDS)) return false;
    for (const char* field : FIELDS) {
        const auto it = version.find(field);
        if (it == version.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return false;
    }
    return hex64(version.at("id").get_ref<const std::string&>());
}

json calculation_version(const RulePack& pack, const RuleSnapshot& rules, const RuleDocuments& documents,
                         base::Clock& clock) {
    const json identity = {
        {"schema", PREPARED_CACHE_SCHEMA},
        {"calculator", calculator_fingerprint()},
        {"prepared_revision", std::string(PREPARED_ROUTE_REVISION)},
        {"source_menu_state",
         menu_state_json(source_menu_state(RuleDocuments(documents.resources(), nullptr, documents.install()), clock))},
        {"pack", {pack.pack_id(), pack.revision(), pack.content_sha256(), pack.source_fingerprints()}},
        {"geometry", execution_rules::geometry_values(rules)},
        {"coordinates", rules.coordinates()},
        {"fixed_targets", rules.fixed_targets()},
        {"routes", rules.routes()},
        {"resources", resource_digests(documents.resources())},
    };
    return {{"id", base::sha256_hex(cache_canonical(identity))},
            {"calculator_revision", std::string(CALCULATOR_REVISION)},
            {"prepared_revision", std::string(PREPARED_ROUTE_REVISION)},
            {"rule_pack_revision", pack.revision()},
            {"execution_revision", rules.revision()}};
}

std::string cache_identity(const CanvasContext& context, const json& version) {
    const Rect safe = context.safe_rect();
    const CanvasProfile& profile = context.profile();
    const json identity = {
        {"calculation_version", version.at("id")},
        {"size", {context.viewport().width(), context.viewport().height()}},
        {"style", context.style()},
        {"percent", context.percent()},
        {"orientation", context.orientation()},
        {"safe_area", {safe.left(), safe.top(), safe.right(), safe.bottom()}},
        {"profile",
         {{"reference_width", profile.reference_width()},
          {"reference_height", profile.reference_height()},
          {"minimum_width", profile.minimum_width()},
          {"provenance", profile.provenance()},
          {"confirmed", profile.confirmed()}}},
        {"scale", context.scale()},
        {"style_scale_applied", context.style_scale_applied()},
    };
    return base::sha256_hex(cache_canonical(identity));
}

// ---- the plan document ----

namespace {

void append_text(std::string& out, std::string_view text) {
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    base::append_canonical_text(out, text, style);
}

void append_value(std::string& out, const json& value) {
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    base::append_canonical(out, value, style);
}

void append_rect(std::string& out, const Rect& r) {
    out += R"({"$rect":[)";
    base::append_float(out, r.left());
    out += ',';
    base::append_float(out, r.top());
    out += ',';
    base::append_float(out, r.width());
    out += ',';
    base::append_float(out, r.height());
    out += "]}";
}

void append_optional_rect(std::string& out, const std::optional<Rect>& r) {
    if (r) {
        append_rect(out, *r);
    } else {
        out += "null";
    }
}

// The plan document of a pool as canonical text, written straight from the
// pool (a pool's document is tens of megabytes). Bundles and roles are
// written in name order, so the metadata table lists each distinct (name,
// value) once in order of first use in the written text.
void append_plan_text(std::string& out, const PreparedRouteGeometry& pool) {
    std::map<std::string_view, const PreparedBundle*> sorted;
    for (const auto& [id, bundle] : pool.bundles()) sorted.emplace(id, bundle.get());
    MetadataTable table;
    std::string bundles;
    std::vector<std::uint32_t> indices;
    bundles += '{';
    for (const auto& [id, bundle] : sorted) {
        if (bundles.size() > 1) bundles += ',';
        append_text(bundles, id);
        bundles += ":{";
        std::map<std::string_view, const PreparedRecord*> roles;
        for (const auto& [role, record] : *bundle) roles.emplace(role, &record);
        bool first = true;
        for (const auto& [role, record] : roles) {
            if (!first) bundles += ',';
            first = false;
            indices.clear();
            if (!table.add(record->metadata_source(), indices)) throw std::invalid_argument("unsupported cached metadata");
            append_text(bundles, role);
            bundles += R"(:{"click_rect":)";
            append_optional_rect(bundles, record->click_rect());
            bundles += R"(,"enabled":)";
            bundles += record->enabled() ? "true" : "false";
            bundles += R"(,"metadata":[)";
            for (std::size_t i = 0; i < indices.size(); ++i) {
                if (i) bundles += ',';
                bundles += std::to_string(indices[i]);
            }
            bundles += R"(],"ocr_rect":)";
            append_optional_rect(bundles, record->ocr_rect());
            bundles += R"(,"rect":)";
            append_rect(bundles, record->rect());
            bundles += R"(,"visible":)";
            bundles += record->visible() ? "true" : "false";
            bundles += '}';
        }
        bundles += '}';
    }
    bundles += '}';

    const SelectorTables& tables = pool.tables();
    out += R"({"_constants":)";
    append_value(out, tables.constants ? *tables.constants : json::object());
    out += R"(,"_defaults":)";
    append_value(out, tables.defaults ? *tables.defaults : json::object());
    out += R"(,"_gather":)";
    append_value(out, string_lists(tables.gather));
    out += R"(,"_index":[)";
    bool first = true;
    for (const auto& [key, id] : pool.index()) {
        if (!first) out += ',';
        first = false;
        out += '[';
        append_value(out, base::parse_strict(key));
        out += ',';
        append_text(out, id);
        out += ']';
    }
    out += R"(],"_recipes":)";
    append_value(out, string_lists(tables.recipes));
    out += R"(,"bundles":)";
    out += bundles;
    out += R"(,"metadata_values":[)";
    first = true;
    for (const std::string& entry : table.entries()) {
        if (!first) out += ',';
        first = false;
        out += entry;
    }
    out += R"(],"orientation":)";
    append_text(out, tables.orientation);
    out += R"(,"unavailable":{)";
    std::map<std::string_view, std::string_view> unavailable;
    for (const auto& [id, reason] : pool.unavailable()) unavailable.insert_or_assign(id, reason);
    first = true;
    for (const auto& [id, reason] : unavailable) {
        if (!first) out += ',';
        first = false;
        append_text(out, id);
        out += ':';
        append_text(out, reason);
    }
    out += "}}";
}

}  // namespace

json cache_plan_document(const PreparedRouteGeometry& pool) {
    std::string text;
    append_plan_text(text, pool);
    return base::parse_strict(text, {PREPARED_CACHE_MAX_BYTES, PREPARED_CACHE_MAX_DEPTH});
}

namespace {

// What a loaded pool's records share: the metadata table, each record's
// entries in it, and the records' metadata objects themselves (one block, so
// neither the load nor dropping the pool pays an allocation per record).
struct LoadedMetadata {
    json table;
    std::vector<std::uint32_t> entries;
    std::deque<PreparedMetadata> records;
};

}  // namespace

namespace {

using Numbers = std::array<double, 4>;

// A row of a cached bundle as written, before the plan checks: whether it
// holds exactly the six row fields, each of its kind, and their values.
struct RowDraft {
    std::string role;
    bool shaped = false;
    Numbers rect{};
    std::optional<Numbers> click_rect;
    std::optional<Numbers> ocr_rect;
    bool visible = false;
    bool enabled = false;
    std::vector<std::int64_t> metadata;  // -1: an entry that is no index
};

struct BundleDraft {
    bool object = false;         // the bundle is a mapping
    std::vector<RowDraft> rows;  // in role order
};

// Bundle id -> its rows as written.
using BundleDrafts = std::unordered_map<std::string, BundleDraft>;

// The four numbers of a {"$rect": [...]} value; absent for any other value.
std::optional<Numbers> rect_numbers(const json& v) {
    if (!v.is_object() || v.size() != 1) return std::nullopt;
    const auto it = v.find("$rect");
    if (it == v.end() || !it->is_array() || it->size() != 4) return std::nullopt;
    Numbers out;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(*it)[i].is_number()) return std::nullopt;
        out[i] = (*it)[i].get<double>();
    }
    return out;
}

std::int64_t metadata_index(const json& at) {
    return at.is_number_integer() && at.get<std::int64_t>() >= 0 ? at.get<std::int64_t>() : -1;
}

RowDraft row_draft(const std::string& role, const json& row) {
    static const std::set<std::string, std::less<>> ROW = {"rect", "click_rect", "ocr_rect", "visible", "enabled", "metadata"};
    RowDraft d;
    d.role = role;
    bool ok = row.is_object() && row.size() == ROW.size();
    if (ok) {
        for (const auto& [name, v] : row.items()) ok = ok && ROW.contains(name);
    }
    std::optional<Numbers> rect;
    if (ok) {
        rect = rect_numbers(row.at("rect"));
        ok = rect && row.at("metadata").is_array() && row.at("visible").is_boolean() && row.at("enabled").is_boolean();
    }
    for (const char* name : {"click_rect", "ocr_rect"}) {
        if (!ok || row.at(name).is_null()) continue;
        const std::optional<Numbers> r = rect_numbers(row.at(name));
        ok = r.has_value();
        (name[0] == 'c' ? d.click_rect : d.ocr_rect) = r;
    }
    d.shaped = ok;
    if (!ok) return d;
    d.rect = *rect;
    d.visible = row.at("visible").get<bool>();
    d.enabled = row.at("enabled").get<bool>();
    for (const json& at : row.at("metadata")) d.metadata.push_back(metadata_index(at));
    return d;
}

// The drafts of a parsed `bundles` mapping (nothing for another value).
BundleDrafts bundle_drafts(const json& bundles) {
    BundleDrafts out;
    if (!bundles.is_object()) return out;
    for (const auto& [id, value] : bundles.items()) {
        BundleDraft& b = out[id];
        b.object = value.is_object();
        if (!b.object) continue;
        for (const auto& [role, row] : value.items()) b.rows.push_back(row_draft(role, row));
    }
    return out;
}

// ---- reading a document a piece at a time ----

// Reads {"$rect": [a, b, c, d]} at the cursor; false on any other form,
// leaving the cursor wherever it stopped.
bool read_rect(base::StrictJsonCursor& c, Numbers& out, std::string& key) {
    if (c.peek() != '{') return false;
    c.open_object();
    if (!c.next_key(key) || key != "$rect" || c.peek() != '[') return false;
    c.open_array();
    for (double& n : out) {
        if (!c.next_item()) return false;
        const char first = c.peek();
        if (first != '-' && (first < '0' || first > '9')) return false;
        n = c.number();
    }
    if (c.next_item()) return false;
    return !c.next_key(key);
}

// Reads a row of the written form (the six fields, each of its kind) at the
// cursor; false on any other form, leaving the cursor wherever it stopped.
bool read_row(base::StrictJsonCursor& c, RowDraft& d, std::string& key, std::string& inner) {
    if (c.peek() != '{') return false;
    c.open_object();
    unsigned seen = 0;
    while (c.next_key(key)) {
        if (key == "rect") {
            if (!read_rect(c, d.rect, inner)) return false;
            seen |= 1;
        } else if (key == "click_rect" || key == "ocr_rect") {
            std::optional<Numbers>& target = key[0] == 'c' ? d.click_rect : d.ocr_rect;
            if (c.peek() == 'n') {
                if (!c.scalar().is_null()) return false;
                target.reset();
            } else {
                if (!read_rect(c, target.emplace(), inner)) return false;
            }
            seen |= key[0] == 'c' ? 2 : 4;
        } else if (key == "visible" || key == "enabled") {
            const char first = c.peek();
            if (first != 't' && first != 'f') return false;
            (key[0] == 'v' ? d.visible : d.enabled) = c.boolean();
            seen |= key[0] == 'v' ? 8 : 16;
        } else if (key == "metadata") {
            if (c.peek() != '[') return false;
            c.open_array();
            while (c.next_item()) {
                std::uint64_t n = 0;
                if (c.count(n)) {
                    d.metadata.push_back(n <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(n) : -1);
                    continue;
                }
                const char first = c.peek();
                if (first != '-' && (first < '0' || first > '9')) return false;
                d.metadata.push_back(metadata_index(c.scalar()));
            }
            seen |= 32;
        } else {
            return false;
        }
    }
    d.shaped = seen == 63;
    return d.shaped;
}

// The bundles mapping at the cursor as drafts. A bundle or row of another
// form is read whole (into `whole`, for the document's checks) and drafted
// as its parsed value would be.
void read_bundles(base::StrictJsonCursor& c, BundleDrafts& out, std::vector<json>& whole) {
    c.open_object();
    std::string id, role, key, inner;
    while (c.next_key(id)) {
        BundleDraft& b = out[id];
        if (c.peek() != '{') {
            whole.push_back(c.value());
            continue;
        }
        b.object = true;
        c.open_object();
        while (c.next_key(role)) {
            const base::StrictJsonCursor::Mark before = c.mark();
            RowDraft& d = b.rows.emplace_back();
            if (read_row(c, d, key, inner)) {
                d.role = role;
                continue;
            }
            c.rewind(before);
            whole.push_back(c.value());
            d = row_draft(role, whole.back());
        }
        const auto by_role = [](const RowDraft& x, const RowDraft& y) { return x.role < y.role; };
        if (!std::is_sorted(b.rows.begin(), b.rows.end(), by_role)) std::sort(b.rows.begin(), b.rows.end(), by_role);
    }
}

PreparedRouteGeometry pool_from_plan(json&& plan, BundleDrafts* read);

}  // namespace

PreparedRouteGeometry pool_from_cache_plan(const json& plan) { return pool_from_cache_plan(json(plan)); }

PreparedRouteGeometry pool_from_cache_plan(json&& plan) { return pool_from_plan(std::move(plan), nullptr); }

namespace {

// The plan checks and the pool; `read` holds the bundles when the document
// reader drafted them (`plan` then holds an empty mapping in their place).
PreparedRouteGeometry pool_from_plan(json&& plan, BundleDrafts* read) {
    static const std::set<std::string, std::less<>> FIELDS = {
        "bundles", "unavailable", "_defaults", "_constants", "_recipes", "_gather", "orientation", "_index",
        "metadata_values"};
    if (!plan.is_object() || plan.size() != FIELDS.size()) cache_refuse("cache plan fields changed");
    for (const auto& [name, value] : plan.items()) {
        if (!FIELDS.contains(name)) cache_refuse("cache plan fields changed");
    }
    const json& orientation = plan.at("orientation");
    if (orientation != "landscape" && orientation != "portrait") cache_refuse("invalid cached orientation");
    for (const char* name : {"bundles", "unavailable", "_defaults", "_constants", "_recipes", "_gather"}) {
        if (!plan.at(name).is_object()) cache_refuse("invalid cached plan mapping");
    }
    BundleDrafts drafted;
    if (!read) drafted = bundle_drafts(plan.at("bundles"));
    const BundleDrafts& bundles = read ? *read : drafted;
    const json& unavailable = plan.at("unavailable");
    const json& index = plan.at("_index");
    const json& defaults = plan.at("_defaults");
    if (!index.is_array()) cache_refuse("duplicate cached selector");

    PreparedRouteGeometry::Parts parts;
    std::set<std::string, std::less<>> keys;
    std::set<std::string, std::less<>> indexed;
    std::vector<std::pair<const json*, std::string>> selectors;  // key, id
    for (const json& pair : index) {
        if (!pair.is_array() || pair.size() != 2 || !pair[1].is_string()) cache_refuse("invalid cached selector identity");
        std::string text = cache_canonical(pair[0]);
        if (!keys.insert(text).second) cache_refuse("duplicate cached selector");
        indexed.insert(pair[1].get<std::string>());
        parts.index.emplace_back(std::move(text), pair[1].get<std::string>());
        selectors.emplace_back(&pair[0], pair[1].get<std::string>());
    }
    std::set<std::string, std::less<>> ids;
    for (const auto& [id, value] : bundles) {
        if (unavailable.contains(id)) cache_refuse("cached selectors do not match bundles");
        ids.insert(id);
    }
    for (const auto& [id, value] : unavailable.items()) ids.insert(id);
    if (ids != indexed) cache_refuse("cached selectors do not match bundles");
    for (std::size_t i = 0; i < selectors.size(); ++i) {
        const json& key = *selectors[i].first;
        const bool shaped = key.is_array() && key.size() == 2 && key[0].is_string() && key[1].is_array() &&
                            defaults.contains(key[0].get<std::string>());
        if (!shaped || bundle_name(SelectorKey{key[0].get<std::string>(), parts.index[i].first}) != selectors[i].second) {
            cache_refuse("invalid cached selector identity");
        }
    }
    for (const auto& [id, reason] : unavailable.items()) {
        if (!reason.is_string()) cache_refuse("invalid cached unavailable reason");
    }
    // The pool keeps the table; each record names its entries and builds its
    // object on first use. Names are numbered once so a row's duplicate name
    // is found without building anything.
    auto loaded = std::make_shared<LoadedMetadata>();
    loaded->table = std::move(plan.at("metadata_values"));
    const json* const table = &loaded->table;
    const bool table_ok = table->is_array() && table->size() <= UINT32_MAX &&
                          std::all_of(table->begin(), table->end(), [](const json& p) {
                              return p.is_array() && p.size() == 2 && p[0].is_string();
                          });
    if (!table_ok) cache_refuse("invalid cached metadata table");
    std::vector<std::uint32_t> name_of(table->size());
    std::unordered_map<std::string_view, std::uint32_t> names;
    for (std::size_t i = 0; i < table->size(); ++i) {
        const std::string& name = (*table)[i][0].get_ref<const std::string&>();
        name_of[i] = names.emplace(name, static_cast<std::uint32_t>(names.size())).first->second;
    }
    // The last row that used each name, to find a name twice in one row.
    std::vector<std::size_t> named_in_row(names.size(), 0);
    std::size_t row_number = 0;

    // Bundles in the order their selectors were compiled.
    std::set<std::string, std::less<>> placed;
    for (const auto& [text, id] : parts.index) {
        const auto found = bundles.find(id);
        if (found == bundles.end() || !placed.insert(id).second) continue;
        if (!found->second.object) cache_refuse("invalid cached bundle");
        auto bundle = std::make_shared<PreparedBundle>();
        bundle->reserve(found->second.rows.size());
        for (const RowDraft& row : found->second.rows) {
            if (row.role.empty() || !row.shaped) cache_refuse("invalid cached coordinate record");
            ++row_number;
            const std::size_t first = loaded->entries.size();
            for (const std::int64_t at : row.metadata) {
                if (at < 0 || static_cast<std::uint64_t>(at) >= table->size()) cache_refuse("invalid cached metadata reference");
                const auto i = static_cast<std::uint32_t>(at);
                if (std::exchange(named_in_row[name_of[i]], row_number) == row_number) {
                    cache_refuse("duplicate cached metadata name");
                }
                loaded->entries.push_back(i);
            }
            const auto rect = [](const Numbers& n) { return Rect(n[0], n[1], n[2], n[3]); };
            const auto optional_rect = [&](const std::optional<Numbers>& n) {
                return n ? std::optional<Rect>(rect(*n)) : std::nullopt;
            };
            bundle->emplace_back(row.role, PreparedRecord(rect(row.rect), optional_rect(row.click_rect),
                                                          optional_rect(row.ocr_rect), row.visible, row.enabled,
                                                          std::shared_ptr<const PreparedMetadata>(loaded, &loaded->records.emplace_back(
                                                              loaded->table, loaded->entries, first,
                                                              loaded->entries.size() - first))));
        }
        parts.bundles.emplace_back(id, std::move(bundle));
    }
    for (const auto& [text, id] : parts.index) {
        const auto found = unavailable.find(id);
        if (found != unavailable.end() && placed.insert(id).second) parts.unavailable.emplace_back(id, found->get<std::string>());
    }
    // The plan is this load's own: its tables move into the pool.
    parts.tables.defaults = std::make_shared<const json>(std::move(plan.at("_defaults")));
    parts.tables.constants = std::make_shared<const json>(std::move(plan.at("_constants")));
    parts.tables.recipes = string_lists_of(plan.at("_recipes"));
    parts.tables.gather = string_lists_of(plan.at("_gather"));
    parts.tables.orientation = orientation.get<std::string>();
    return PreparedRouteGeometry(std::move(parts));
}

}  // namespace

// ---- the folder ----

PreparedGeometryCache::PreparedGeometryCache(fs::path folder) : folder_(std::move(folder)) {}

fs::path PreparedGeometryCache::default_folder() { return contained_directory(runtime_dir(), {PREPARED_CACHE_FOLDER}); }

fs::path PreparedGeometryCache::owned_folder() { return contained_directory(folder_); }

namespace {

void write_cache_file(const fs::path& target, std::string_view bytes) {
    base::AtomicWriteOptions options;
    options.temp_name = ".prepared-" + base::random_hex(16) + ".tmp";
    base::write_file_atomic(plain_data_file(target), bytes, options);
}

base::StrictJsonLimits cache_limits() {
    base::StrictJsonLimits limits;
    limits.max_bytes = PREPARED_CACHE_MAX_BYTES;
    limits.max_depth = PREPARED_CACHE_MAX_DEPTH;
    return limits;
}

// A strict reading's refusal as the cache names it, where it names one.
void refuse_cache_text(const base::JsonError& e) {
    if (e.fault() == base::JsonFault::too_deep) cache_refuse("cache nesting exceeds geometry schema");
    if (e.fault() == base::JsonFault::duplicate_key) cache_refuse("duplicate cache key");
    if (e.fault() == base::JsonFault::non_finite) cache_refuse("invalid cache number");
}

json parse_cache_text(std::string_view text) {
    json doc;
    try {
        doc = base::parse_strict(text, cache_limits());
    } catch (const base::JsonError& e) {
        refuse_cache_text(e);
        throw;
    }
    check_cache_values(doc);
    return doc;
}

// The document of a pool file: decompressed and parsed under the limits.
json read_cache_document(const fs::path& file) {
    const std::string packed = base::read_file(file);
    return parse_cache_text(gzip_decompress(packed, PREPARED_CACHE_MAX_BYTES));
}

// A pool file read for its pool: the document without its plan's bundles,
// which come as drafts, read a piece at a time (a parsed copy of a pool's
// tens of thousands of rows costs more than the pool itself). Refuses what
// read_cache_document refuses.
struct PoolDocument {
    json document;
    BundleDrafts bundles;
    bool drafted = false;  // the plan's bundles are the drafts
};

PoolDocument read_pool_document(const fs::path& file) {
    const std::string text = gzip_decompress(base::read_file(file), PREPARED_CACHE_MAX_BYTES);
    PoolDocument out;
    std::vector<json> whole;  // values read whole inside the bundles
    try {
        base::StrictJsonCursor c(text, cache_limits());
        if (c.peek() != '{') {
            out.document = c.value();
        } else {
            out.document = json::object();
            c.open_object();
            std::string key, name;
            while (c.next_key(key)) {
                if (key != "plan" || c.peek() != '{') {
                    out.document[key] = c.value();
                    continue;
                }
                json plan = json::object();
                c.open_object();
                while (c.next_key(name)) {
                    if (name == "bundles" && c.peek() == '{') {
                        read_bundles(c, out.bundles, whole);
                        plan[name] = json::object();
                        out.drafted = true;
                    } else {
                        plan[name] = c.value();
                    }
                }
                out.document[key] = std::move(plan);
            }
        }
        c.end();
    } catch (const base::JsonError& e) {
        refuse_cache_text(e);
        throw;
    }
    check_cache_values(out.document);
    for (const json& value : whole) check_cache_values(value);
    return out;
}

}  // namespace

std::shared_ptr<const json> PreparedGeometryCache::previous_version() {
    const fs::path file = folder_ / "version.json";
    try {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(file, ec);
        if (ec || !fs::is_regular_file(status)) return nullptr;
        if (fs::file_size(file) > PREPARED_CACHE_VERSION_MAX_BYTES) return nullptr;
        const std::string text = base::read_file(plain_data_file(file), PREPARED_CACHE_VERSION_MAX_BYTES);
        if (text.size() > PREPARED_CACHE_VERSION_MAX_BYTES) return nullptr;
        auto doc = std::make_shared<json>(base::parse_strict(text));
        return doc;
    } catch (const std::exception&) {
        return nullptr;  // unreadable or unparsable: no previous version
    }
}

void PreparedGeometryCache::discard(const fs::path& file) {
    if (file.parent_path() != folder_ || !document_name(file.filename().string())) {
        cache_refuse("cache discard target is outside the owned directory");
    }
    fs::remove(plain_data_file(file));
    ++discarded_count_;
}

bool PreparedGeometryCache::activate_version(const json& version) {
    error_.clear();
    version_.reset();
    version_changed_ = false;
    discarded_count_ = 0;
    try {
        if (!valid_calculation_version(version)) cache_refuse("invalid calculation version");
        folder_ = owned_folder();
        const fs::path version_file = folder_ / "version.json";
        std::error_code ec;
        const bool existed = fs::exists(fs::symlink_status(version_file, ec));
        const std::shared_ptr<const json> previous = previous_version();
        const bool counts = previous && previous->is_object() && integer_value(previous->value("schema", json()), 1) &&
                            integer_value(previous->value("cache_schema", json()), 3) &&
                            valid_calculation_version(previous->value("calculation_version", json()));
        const std::string& id = version.at("id").get_ref<const std::string&>();
        if (counts && previous->at("calculation_version").at("id") == id) {
            version_ = std::make_shared<const json>(version);
            return true;
        }
        version_changed_ = existed;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder_)) {
            const std::string name = entry.path().filename().string();
            if (!document_name(name) || !entry.is_regular_file() || entry.is_symlink()) continue;
            json doc;
            try {
                doc = read_cache_document(entry.path());
            } catch (const std::exception&) {
                continue;  // not recognised: never removed
            }
            const json* schema = doc.is_object() ? base::find_member(doc, "schema") : nullptr;
            const json* identity = doc.is_object() ? base::find_member(doc, "identity") : nullptr;
            const json* plan = doc.is_object() ? base::find_member(doc, "plan") : nullptr;
            const bool ours = schema && (integer_value(*schema, 1) || integer_value(*schema, 2) || integer_value(*schema, 3)) &&
                              identity && *identity == name.substr(0, 64) && plan && plan->is_object() &&
                              plan->contains("_index") && plan->contains("bundles") && plan->contains("orientation") &&
                              plan->contains("unavailable");
            if (!ours) continue;
            const json* version_of = base::find_member(doc, "calculation_version");
            const bool current = integer_value(*schema, 3) && version_of && version_of->is_object() &&
                                 version_of->value("id", json()) == id;
            if (current) continue;
            discard(entry.path());
            version_changed_ = true;
        }
        const json document = {{"schema", 1}, {"cache_schema", 3}, {"calculation_version", version}};
        write_cache_file(version_file, cache_canonical(document));
        version_ = std::make_shared<const json>(version);
        return true;
    } catch (const std::exception& e) {
        error_ = cache_error_kind(e);
        version_.reset();
        return false;
    }
}

std::optional<PreparedRouteGeometry> PreparedGeometryCache::load(const std::string& identity) {
    error_.clear();
    try {
        if (!version_) cache_refuse("calculation version is not activated");
        if (!hex64(identity)) cache_refuse("invalid cache identity");
        const fs::path file = plain_data_file(folder_ / (identity + ".json.gz"));
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
        PoolDocument read = read_pool_document(file);
        json& doc = read.document;
        const bool shaped = doc.is_object() && doc.size() == 4 && doc.contains("plan") && doc.contains("schema") &&
                            doc.contains("identity") && doc.contains("calculation_version") &&
                            integer_value(doc.at("schema"), PREPARED_CACHE_SCHEMA) && doc.at("identity") == identity;
        if (!shaped) cache_refuse("cached geometry identity changed");
        if (!valid_calculation_version(doc.at("calculation_version"))) cache_refuse("invalid calculation version");
        if (doc.at("calculation_version").at("id") != version_->at("id")) {
            version_changed_ = true;
            discard(file);
            error_ = CACHE_VERSION_MISMATCH;
            return std::nullopt;
        }
        return pool_from_plan(std::move(doc.at("plan")), read.drafted ? &read.bundles : nullptr);
    } catch (const std::exception& e) {
        error_ = cache_error_kind(e);
        return std::nullopt;
    }
}

bool PreparedGeometryCache::save(const std::string& identity, const PreparedRouteGeometry& pool) {
    error_.clear();
    try {
        if (!version_) cache_refuse("calculation version is not activated");
        // The document {calculation_version, identity, plan, schema} in
        // canonical text.
        std::string text = R"({"calculation_version":)";
        append_value(text, *version_);
        text += R"(,"identity":)";
        append_text(text, identity);
        text += R"(,"plan":)";
        append_plan_text(text, pool);
        text += R"(,"schema":)";
        text += std::to_string(PREPARED_CACHE_SCHEMA);
        text += '}';
        if (text.size() > PREPARED_CACHE_MAX_BYTES) cache_refuse("prepared geometry is too large for the cache");
        if (!hex64(identity)) cache_refuse("invalid cache identity");
        write_cache_file(folder_ / (identity + ".json.gz"), gzip_compress(text));
        return true;
    } catch (const std::exception& e) {
        error_ = cache_error_kind(e);
        return false;
    }
}

}  // namespace mini_torvek
