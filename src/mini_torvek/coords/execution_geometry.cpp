#include "mini_torvek/coords/execution_geometry.hpp"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/layout/source_dungeon_ocr_geometry.hpp"
#include "mini_torvek/layout/ui_rule_expression.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::string_view DERIVED_PREFIX = "ocr.dungeon.";
// A row with one of these moves or reshapes a parent of the derived reading
// aliases, which are then rebuilt.
constexpr const char* GEOMETRIC_FIELDS[] = {"rect", "size_ui", "visible", "ocr_rect", "offset_ui"};

bool is_derived(std::string_view role) { return role.substr(0, DERIVED_PREFIX.size()) == DERIVED_PREFIX; }

// One character of a bracket set at `p` (just past '['); npos when the set
// is not closed, so the '[' is then an ordinary character.
std::size_t match_set(std::string_view pattern, std::size_t p, char c, bool& matched) {
    bool negate = false;
    if (p < pattern.size() && pattern[p] == '!') {
        negate = true;
        ++p;
    }
    bool found = false;
    bool first = true;
    while (p < pattern.size() && (first || pattern[p] != ']')) {
        first = false;
        if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
            found = found || (pattern[p] <= c && c <= pattern[p + 2]);
            p += 3;
        } else {
            found = found || pattern[p] == c;
            ++p;
        }
    }
    if (p >= pattern.size()) return std::string_view::npos;
    matched = found != negate;
    return p + 1;
}

bool match_from(std::string_view pattern, std::size_t p, std::string_view name, std::size_t n) {
    while (p < pattern.size()) {
        const char pc = pattern[p];
        if (pc == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            if (p == pattern.size()) return true;
            for (std::size_t k = n; k <= name.size(); ++k) {
                if (match_from(pattern, p, name, k)) return true;
            }
            return false;
        }
        if (n == name.size()) return false;
        if (pc == '?') {
            ++p;
            ++n;
            continue;
        }
        if (pc == '[') {
            bool matched = false;
            const std::size_t next = match_set(pattern, p + 1, name[n], matched);
            if (next != std::string_view::npos) {
                if (!matched) return false;
                p = next;
                ++n;
                continue;
            }
        }
        if (pc != name[n]) return false;
        ++p;
        ++n;
    }
    return n == name.size();
}

// The key form of a value, as the pool normalised its selectors: numbers as
// floats, sequences element by element.
json patch_atom(const json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_array()) {
        json out = json::array();
        for (const json& item : v) out.push_back(patch_atom(item));
        return out;
    }
    return v;
}

// The selector values of a pool key, name -> atom.
json selector_values(const std::string& key_text) {
    const json key = base::parse_strict(key_text);
    json values = json::object();
    for (const json& pair : key.at(1)) values[pair.at(0).get<std::string>()] = pair.at(1);
    return values;
}

bool row_applies(const json& row, std::string_view scene, const json& selectors) {
    if (!shell_pattern_match(row.at("scene").get<std::string>(), scene)) return false;
    if (const json* when = base::find_member(row, "when")) {
        for (const auto& [name, wanted] : when->items()) {
            const json* have = base::find_member(selectors, name);
            if (patch_atom(wanted) != (have ? *have : json(nullptr))) return false;
        }
    }
    return true;
}

class Patcher {
public:
    Patcher(const CanvasContext& context, const RuleSnapshot& rules) : context_(context), rules_(rules) {}

    PreparedRecord patch(const std::string& role, const PreparedRecord& record, const json& row) const {
        const double s = context_.scale();
        const Rect& original = record.rect();
        Rect next = original;
        if (const json* given = base::find_member(row, "rect")) {
            next = formula_rect(*given, original, nullptr);
        } else {
            double dx = 0, dy = 0;
            double width = original.width(), height = original.height();
            if (const json* offset = base::find_member(row, "offset_ui")) {
                dx = offset->at(0).get<double>() * s;
                dy = offset->at(1).get<double>() * s;
            }
            if (const json* size = base::find_member(row, "size_ui")) {
                width = size->at(0).get<double>() * s;
                height = size->at(1).get<double>() * s;
            }
            next = Rect(original.left() + dx, original.top() + dy, width, height);
        }
        const json& metadata = record.metadata();
        const bool visible = row.contains("visible") ? row["visible"].get<bool>() : record.visible();
        const json* actuator = base::find_member(metadata, meta::ACTUATOR);
        const bool enabled = (row.contains("enabled") ? row["enabled"].get<bool>() : record.enabled()) &&
                             !(actuator && *actuator == false);
        const Rect client = context_.root_rect();
        if (visible && !client.contains(next)) throw ExecutionRuleError(std::string(MSG_PATCH_OUTSIDE_CLIENT) + role);

        std::optional<Rect> click;
        if (const json* given = base::find_member(row, "click_rect")) {
            click = formula_rect(*given, original, &next);
        } else if (enabled && visible) {
            click = central_click_rect(rules_, next);
        }
        if (click && (!next.contains(*click) || !client.contains(*click))) {
            throw ExecutionRuleError(std::string(MSG_PATCH_CLICK_OUTSIDE) + role);
        }

        std::optional<Rect> reading;
        if (const json* given = base::find_member(row, "ocr_rect")) {
            reading = formula_rect(*given, original, &next);
        } else if (record.ocr_rect()) {
            // Moved and scaled with the control.
            const Rect& old = *record.ocr_rect();
            const double sx = next.width() / original.width(), sy = next.height() / original.height();
            reading = Rect(next.left() + (old.left() - original.left()) * sx,
                           next.top() + (old.top() - original.top()) * sy, old.width() * sx, old.height() * sy);
        }
        json out = metadata;
        if (reading) {
            reading = reading->intersection(client);
            if (!reading) throw ExecutionRuleError(std::string(MSG_PATCH_READING_OUTSIDE) + role);
            const auto roi = context_.viewport().rect_to_normalized(*reading);
            out[meta::NORMALIZED_ROI] = {roi[0], roi[1], roi[2], roi[3]};
            out["normalized_recovery_roi"] = {roi[0], roi[1], roi[2], roi[3]};
        }
        out["full_button_rect"] = rect_metadata(next);
        out["click_rect"] = click ? rect_metadata(*click) : json(nullptr);
        out["execution_rule_revision"] = rules_.revision();
        return PreparedRecord(next, click, reading, visible, enabled, std::move(out));
    }

private:
    // Four values, each a number of physical pixels or a formula.
    Rect formula_rect(const json& values, const Rect& original, const Rect* button) const {
        RectMap rects = {{"Original", original}, {"Screen", context_.root_rect()}, {"SafeArea", context_.safe_rect()}};
        if (button) rects.emplace("Button", *button);
        double v[4];
        for (std::size_t i = 0; i < 4; ++i) {
            const json& item = values.at(i);
            v[i] = item.is_string() ? evaluate_expression(item.get<std::string>(), rects, context_.scale()).value
                                    : item.get<double>();
        }
        return Rect(v[0], v[1], v[2], v[3]);
    }

    const CanvasContext& context_;
    const RuleSnapshot& rules_;
};

bool touches_geometry(const json& row) {
    for (const char* field : GEOMETRIC_FIELDS) {
        if (row.contains(field)) return true;
    }
    return false;
}

}  // namespace

bool shell_pattern_match(std::string_view pattern, std::string_view name) { return match_from(pattern, 0, name, 0); }

PreparedRouteGeometryPtr override_prepared(const PreparedRouteGeometryPtr& pool, const CanvasContext& context,
                                           const RuleSnapshot& rules) {
    const json& rows = rules.coordinates();
    if (!rows.is_array() || rows.empty()) return pool;
    std::vector<int> counts(rows.size(), 0);
    const Patcher patcher(context, rules);

    PreparedRouteGeometry::Parts parts{pool->bundles(), pool->unavailable(), pool->index(), pool->tables()};
    std::unordered_map<std::string, std::size_t> position;
    for (std::size_t i = 0; i < parts.bundles.size(); ++i) position.emplace(parts.bundles[i].first, i);

    for (const auto& [key_text, id] : pool->index()) {
        const auto at = position.find(id);
        if (at == position.end()) continue;  // unavailable variant
        const std::string scene = id.substr(0, id.find(':'));
        const json selectors = selector_values(key_text);
        std::vector<std::size_t> applying;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (row_applies(rows[r], scene, selectors)) applying.push_back(r);
        }
        if (applying.empty()) continue;

        const PreparedBundle& before = *parts.bundles[at->second].second;
        PreparedBundle others, derived;
        for (const auto& entry : before) (is_derived(entry.first) ? derived : others).push_back(entry);
        bool rebuild = false;
        for (auto& [role, record] : others) {
            for (const std::size_t r : applying) {
                if (!shell_pattern_match(rows[r].at("role").get<std::string>(), role)) continue;
                ++counts[r];
                record = patcher.patch(role, record, rows[r]);
                rebuild = rebuild || touches_geometry(rows[r]);
            }
        }
        if (!derived.empty() && rebuild) {
            RoleGeometries parents;
            for (const auto& [role, record] : others) {
                parents.add(role, RoleGeometry(record.rect(), record.ocr_rect(), record.visible(), record.enabled(),
                                               record.metadata()));
            }
            SourceRows aliases;
            for (const auto& [role, g] : enrich_dungeon_ocr(context, scene, selectors, parents)) {
                if (is_derived(role)) aliases.push_back({role, g, std::nullopt, false});
            }
            derived = standard_records(rules, aliases, id, &context);
        }
        for (auto& [role, record] : derived) {
            for (const std::size_t r : applying) {
                const std::string& pattern = rows[r].at("role").get_ref<const std::string&>();
                if (pattern.rfind("ocr.", 0) != 0 || !shell_pattern_match(pattern, role)) continue;
                ++counts[r];
                record = patcher.patch(role, record, rows[r]);
            }
        }
        for (auto& entry : derived) others.push_back(std::move(entry));
        parts.bundles[at->second].second = std::make_shared<const PreparedBundle>(std::move(others));
    }

    std::string unmatched;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (counts[r] != 0) continue;
        if (!unmatched.empty()) unmatched += ", ";
        unmatched += rows[r].at("scene").get<std::string>() + "/" + rows[r].at("role").get<std::string>();
    }
    if (!unmatched.empty()) throw ExecutionRuleError(std::string(MSG_PATCH_UNMATCHED) + unmatched);
    return std::make_shared<const PreparedRouteGeometry>(std::move(parts));
}

}  // namespace mini_torvek
