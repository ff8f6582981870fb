#include "torvek2/planners/arbeit_targets.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"
#include "torvek2/run/arbeit_engine.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/observers/direct_dialogue_input_guard.hpp"
#include "torvek2/ui/ui_map.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
using mini_torvek::Rect;

constexpr std::string_view QUEST_CONTROLS[] = {"arbeit.apply",    "quest.track",     "reward.confirm", "dialogue.accept",
                                               "dialogue.report", "dialogue.keyword", "delivery.item",  "delivery.submit"};
constexpr const char* BINDING_FLAGS[] = {"source_bound", "layout_stable", "semantic_unique", "current_identity_bound"};

// A gate that refused: its reason code and what is missing.
struct Blocked {
    std::string code;
    json missing;
};

[[noreturn]] void block(std::string code, json missing) { throw Blocked{std::move(code), std::move(missing)}; }
[[noreturn]] void fail(const std::string& text) { throw ValueRefusal(text); }

// Lists without repeats, first occurrence kept.
json unique(const json& list) {
    json out = json::array();
    for (const json& v : list.is_array() ? list : json::array({list})) {
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    return out;
}

double number(const json& v, const char* what) {
    if (!v.is_number() || !std::isfinite(v.get<double>())) fail(std::string(what) + " must be a finite number");
    return v.get<double>();
}

// [left, top, width, height] of four finite numbers.
Rect rect_of(const json& v, const char* what) {
    if (!v.is_array() || v.size() != 4) fail(std::string(what) + " requires four finite numbers");
    return Rect(number(v[0], what), number(v[1], what), number(v[2], what), number(v[3], what));
}

json rect_json(const Rect& r) { return json::array({r.left(), r.top(), r.width(), r.height()}); }

std::array<double, 2> origin_of(const json& viewport) {
    const json& origin = value_of(viewport, "origin");
    if (origin.is_null()) return {0, 0};
    if (origin.is_array() && origin.size() == 2) return {number(origin[0], "origin"), number(origin[1], "origin")};
    if (origin.is_object()) return {number(value_of(origin, "x"), "origin"), number(value_of(origin, "y"), "origin")};
    fail("origin requires two finite numbers");
}

bool pointer_kind(const json& binding) {
    return text_is(binding, "input_kind", "pointer_probe") || text_is(binding, "input_kind", "pointer_click");
}

bool is_quest_control(std::string_view id) {
    return std::find(std::begin(QUEST_CONTROLS), std::end(QUEST_CONTROLS), id) != std::end(QUEST_CONTROLS);
}

// Whether the point, rounded to whole pixels, lies in the rectangle (left
// and top inclusive, right and bottom exclusive).
bool inside(const Rect& r, double x, double y) {
    const double px = mini_torvek::round_half_even(x), py = mini_torvek::round_half_even(y);
    return px >= r.left() && px < r.right() && py >= r.top() && py < r.bottom();
}

// A direct dialogue request input: the binding names its own transaction,
// owned by the current dialogue input, and its probe guarded that request.
bool direct_request_input(std::string_view target_id, const json& binding, const json& goal) {
    if (target_id != "dialogue.accept" && target_id != "dialogue.report") return false;
    const json& request = value_of(binding, "request_binding");
    const json& probe = value_of(binding, "probe_context");
    if (!text_is(request, "target_id", target_id) || value_of(request, "current_dialogue_input_owned") != true ||
        value_of(request, "quest_effect_owner_verified") != false || is_blank(value_of(request, "quest_id")) ||
        value_text(value_of(request, "quest_id")) != value_text(value_of(goal, "quest_id")) ||
        is_blank(value_of(value_of(request, "transaction"), "npc_id")) ||
        value_text(value_of(value_of(request, "transaction"), "npc_id")) != value_text(value_of(goal, "npc")) ||
        is_blank(value_of(request, "transaction_id")) || is_blank(value_of(request, "before_scope")) ||
        !text_is(probe, "source_guard_kind", "direct-dialogue-request")) {
        return false;
    }
    try {
        return request_identity(request) == request_identity(value_of(probe, "request_binding"));
    } catch (const std::invalid_argument&) {
        return false;
    }
}

void reservation_check(const json& binding) {
    const json& required = value_of(binding, "required_by_item");
    bool complete = !is_blank(required) && required.is_object() && value_of(binding, "selected_by_item") == required &&
                    flag_is_true(binding, "is_deliver_button_enabled");
    if (required.is_object()) {
        for (const json& amount : required) {
            if (!amount.is_number_integer() || amount.get<std::int64_t>() <= 0) complete = false;
        }
    }
    if (!complete) block("delivery_reservation_not_complete", {"actual required and selected item quantities"});
}

void item_identity_check(const json& binding) {
    if (!flag_is_true(binding, "item_identity_verified")) block("current_delivery_item_layout_missing", {"exact current item identity"});
}

// Everything a target's geometry is checked against.
struct Frame {
    std::string target_id;
    const json& entry;
    const json& current_ui;
    const json& binding;
    double width = 0;
    double height = 0;
    std::array<double, 2> origin{};
    Rect viewport_rect{0, 0, 1, 1};
    Rect safe{0, 0, 1, 1};
};

json ready(const Frame& f, std::string_view input_kind) {
    return {{"target_id", f.target_id},
            {"status", "ready"},
            {"reason_codes", json::array()},
            {"missing", json::array()},
            {"frame_id", value_of(f.current_ui, "frame_id")},
            {"observed_at", value_of(f.current_ui, "observed_at")},
            {"session_id", value_of(f.current_ui, "session_id")},
            {"window_signature", value_of(f.current_ui, "window_signature")},
            {"source_refs", value_of(f.entry, "source_refs")},
            {"runtime_input_authorized", false},
            {"live_verified", false},
            {"meaning", TARGET_MEANING},
            {"input_kind", input_kind}};
}

// The viewport holds the safe rectangle and the safe rectangle the control.
void visible_check(const Frame& f, const Rect& rect, const char* missing) {
    if (rect.width() <= 0 || rect.height() <= 0 || !f.viewport_rect.contains(f.safe) || !f.safe.contains(rect)) {
        block("target_clipped", {missing});
    }
    const auto c = rect.center();
    if (!inside(rect, c.x, c.y)) block("empty_pixel_target", {"whole-pixel point inside the control"});
}

// The ready candidate of a native or layout-service rectangle, with its
// pointer point.
json pointer_candidate(const Frame& f, const Rect& rect) {
    const bool pointer = pointer_kind(f.binding);
    const auto c = rect.center();
    json point = json::array({c.x, c.y});
    if (pointer && is_present(f.binding, "point_client")) point = f.binding["point_client"];
    if (!point.is_array() || point.size() != 2 || !point[0].is_number() || !point[1].is_number() ||
        !std::isfinite(point[0].get<double>()) || !std::isfinite(point[1].get<double>())) {
        fail("current pointer point must be finite physical pixels");
    }
    const double x = point[0].get<double>(), y = point[1].get<double>();
    if (!inside(rect, x, y)) fail("current pointer point outside source rectangle");
    const double px = mini_torvek::round_half_even(x), py = mini_torvek::round_half_even(y);
    const mini_torvek::Viewport viewport(f.width, f.height, {f.origin[0], f.origin[1]});
    const mini_torvek::Point desktop = viewport.to_screen({px, py});
    json out = ready(f, pointer ? value_of(f.binding, "input_kind").get<std::string>() : std::string("click"));
    out["point_client"] = json::array({static_cast<std::int64_t>(px), static_cast<std::int64_t>(py)});
    out["point_desktop"] = json::array({static_cast<std::int64_t>(desktop.x), static_cast<std::int64_t>(desktop.y)});
    out["rect"] = rect_json(rect);
    if (pointer) {
        if (is_blank(value_of(f.binding, "probe_context"))) fail("current pointer context missing");
        out["probe_context"] = f.binding["probe_context"];
        out["raycast_proof"] = value_of(f.binding, "raycast_proof");
        out["pointer_verified"] = is_present(f.binding, "pointer_verified") ? f.binding["pointer_verified"] : out["raycast_proof"];
        out["source_rect"] = json::array({rect.left(), rect.top(), rect.right(), rect.bottom()});
        out["safe_rect"] = rect_json(f.safe);
    }
    return out;
}

json native_target(const Frame& f) {
    const json& b = f.binding;
    for (const char* flag : BINDING_FLAGS) {
        if (!flag_is_true(b, flag)) block("current_native_binding_missing", {BINDING_FLAGS[0], BINDING_FLAGS[1], BINDING_FLAGS[2], BINDING_FLAGS[3]});
    }
    const json& proof = value_of(b, "native_geometry_proof");
    const json& ui = f.current_ui;
    if (!flag_is_true(proof, "confirmed") || !flag_is_true(proof, "transform_verified") ||
        !flag_is_true(proof, "active_hierarchy_verified") || !flag_is_true(proof, "source_revision_verified") ||
        !text_is(proof, "coordinate_space", "physical-client-pixels") || !has_text(proof, "source") ||
        value_of(proof, "frame_id") != value_of(ui, "frame_id") || value_of(proof, "window_signature") != value_of(ui, "window_signature") ||
        value_of(proof, "observed_at") != value_of(ui, "observed_at")) {
        block("current_native_transform_proof_missing", {"native_geometry_proof"});
    }
    for (const char* owner : {"ui_pointer", "control_pointer", "root_object_pointer"}) {
        const auto value = integer_field(proof, owner);
        if (!value || *value <= 0 || !value_of(proof, owner).is_number() || value_of(proof, owner) != value_of(b, owner)) {
            block("current_native_control_owner_mismatch", {owner});
        }
    }
    if (value_of(proof, "ui_pointer") != value_of(value_of(ui, "layout_snapshot"), "ui_pointer")) {
        block("current_native_root_mismatch", {"layout_snapshot.ui_pointer"});
    }
    const json& hashes = value_of(proof, "source_hashes");
    bool contained = hashes.is_array() && !hashes.empty();
    for (const json& h : array_or_empty(hashes)) {
        const json& current = array_or_empty(value_of(ui, "source_hashes"));
        if (std::find(current.begin(), current.end(), h) == current.end()) contained = false;
    }
    if (!contained) block("current_native_source_revision_missing", {"native_geometry_proof.source_hashes"});
    const json& raw = value_of(b, "rect_client");
    bool four = raw.is_array() && raw.size() == 4;
    for (const json& v : array_or_empty(raw)) four = four && v.is_number() && std::isfinite(v.get<double>());
    if (!four) block("current_native_rectangle_missing", {"rect_client"});
    if (!(raw[2].get<double>() > 0 && raw[3].get<double>() > 0)) block("target_clipped", {"fully visible current control"});
    const Rect rect(raw[0].get<double>(), raw[1].get<double>(), raw[2].get<double>(), raw[3].get<double>());
    visible_check(f, rect, "fully visible current control");
    json out = pointer_candidate(f, rect);
    out["native_geometry_proof"] = proof;
    out["formula"] = "current native RectTransform corners converted to physical client pixels";
    return out;
}

json layout_tags(const json& entry) {
    const json& tags = value_of(entry, "runtime_layout_tags");
    if (tags.is_array() && !tags.empty()) return tags;
    return value_of(array_or_empty(value_of(entry, "evidence")).empty() ? json() : entry["evidence"][0], "tags");
}

json mmml_target(const Frame& f) {
    const json& b = f.binding;
    json unset = json::array();
    for (const char* flag : BINDING_FLAGS) {
        if (!flag_is_true(b, flag)) unset.push_back(flag);
    }
    if (!unset.empty()) block("current_mmml_binding_missing", unset);
    const json& evidence = array_or_empty(value_of(f.entry, "evidence"));
    const json& digest = evidence.empty() ? value_of(json(), "") : value_of(evidence[0], "payload_sha256");
    const json& hashes = array_or_empty(value_of(f.current_ui, "source_hashes"));
    if (digest.is_null() || std::find(hashes.begin(), hashes.end(), digest) == hashes.end()) {
        block("source_revision_unverified", json::array({digest}));
    }
    const json tags = layout_tags(f.entry);
    if (std::find(array_or_empty(tags).begin(), array_or_empty(tags).end(), value_of(b, "tag")) == array_or_empty(tags).end()) {
        block("source_node_mismatch", array_or_empty(tags));
    }
    if (f.target_id == "delivery.submit") {
        reservation_check(b);
        if (!flag_is_true(b, "is_deliver_button_enabled")) {
            block("current_delivery_grid_binding_missing", {"current uiData.isDeliverButtonEnabled"});
        }
    } else if (f.target_id == "delivery.item") {
        item_identity_check(b);
    }
    const auto scale = number_field(f.current_ui, "layout_scale");
    if (!scale || *scale <= 0 || *scale >= 20) block("current_layout_scale_missing", {"MMMLService.lastReferenceResolutionScale"});
    const auto ui = four_numbers(value_of(b, "rect_ui"));
    if (!ui) fail("rect_ui requires four finite numbers");
    if (!((*ui)[2] > 0 && (*ui)[3] > 0)) block("target_clipped", {"fully visible current control"});
    const Rect rect((*ui)[0] * *scale, (*ui)[1] * *scale, (*ui)[2] * *scale, (*ui)[3] * *scale);
    visible_check(f, rect, "fully visible current control");
    json out = pointer_candidate(f, rect);
    out["scale"] = *scale;
    out["formula"] = "actual stable LayoutVM rectangle * actual MMMLService.lastReferenceResolutionScale";
    out["layout_source"] = value_of(b, "layout_source");
    out["layout_revision"] = value_of(b, "layout_revision");
    return out;
}

// ---- computed modes ----

struct Keyword {
    std::string id;
    json label;
    bool enabled = false;
};

std::vector<Keyword> keywords(const json& buttons) {
    std::vector<Keyword> out;
    for (const json& button : array_or_empty(buttons)) {
        out.push_back({value_text(value_of(button, "keyword_id")), value_of(button, "label"), flag_is_true(button, "is_enable")});
    }
    return out;
}

// The chosen keyword button of a dialogue's flow layout.
Rect dialogue_rect(const json& b, const Rect& parent, double s, bool landscape) {
    const double g = 12 * s;
    if (!flag_is_true(b, "complete_lists") || !flag_is_true(b, "animation_complete")) {
        fail("complete current keyword lists and completed animation required");
    }
    if (!text_is(b, "content_metrics_source", "native-layout")) fail("general button widths require native content metrics, not OCR boxes");
    const json& general = array_or_empty(value_of(b, "general_buttons"));
    const json& special = array_or_empty(value_of(b, "special_groups"));
    std::vector<std::string> ids;
    for (const Keyword& k : keywords(general)) ids.push_back(k.id);
    for (const json& group : special) {
        for (const Keyword& k : keywords(value_of(group, "buttons"))) ids.push_back(k.id);
    }
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) fail("duplicate keyword identities");
    const std::string chosen = value_text(value_of(b, "keyword_id"));
    const auto matches = [&](const Keyword& k) { return k.id == chosen && k.label == value_of(b, "label") && k.enabled; };

    std::optional<Rect> found;
    int count = 0;
    const auto consider = [&](const Keyword& k, const Rect& r) {
        if (k.id == chosen) ++count;
        if (matches(k)) found = r;
    };

    // General buttons: lines packed in order, the block at the parent's bottom.
    std::vector<std::vector<std::pair<Keyword, double>>> lines;
    double line_width = 0;
    const std::vector<Keyword> general_keys = keywords(general);
    for (std::size_t i = 0; i < general.size(); ++i) {
        const double w = number(value_of(general[i], "content_width_ui"), "content_width_ui") * s;
        if (w <= 0 || w > parent.width()) fail("general content width out of parent bounds");
        if (!lines.empty() && !lines.back().empty() && line_width + g + w > parent.width()) lines.emplace_back();
        if (lines.empty() || lines.back().empty()) {
            if (lines.empty()) lines.emplace_back();
            line_width = w;
        } else {
            line_width += g + w;
        }
        lines.back().push_back({general_keys[i], w});
    }
    double block = lines.empty() ? 0 : static_cast<double>(lines.size()) * 64 * s + static_cast<double>(lines.size() - 1) * g;
    if (!landscape && !lines.empty()) block = std::max(block, 350 * s);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        double total = 0;
        for (const auto& [k, w] : lines[n]) total += w;
        total += g * static_cast<double>(lines[n].size() - 1);
        double x = parent.left() + (parent.width() - total) / 2;
        const double top = parent.bottom() - block + static_cast<double>(n) * (64 * s + g);
        for (const auto& [k, w] : lines[n]) {
            consider(k, Rect(x, top, w, 64 * s));
            x += w + g;
        }
    }

    // Special groups: purple, then blue, then red.
    std::vector<const json*> groups;
    for (const char* type : {"purple", "blue", "red"}) {
        for (const json& group : special) {
            if (text_is(group, "button_type", type)) groups.push_back(&group);
        }
    }
    for (const json& group : special) {
        const auto type = text_field(group, "button_type");
        if (!type || (*type != "purple" && *type != "blue" && *type != "red")) fail("unknown special dialogue group type");
        if (array_or_empty(value_of(group, "buttons")).empty()) fail("empty special group state ambiguous");
    }
    double bottom = parent.bottom() - block - (!lines.empty() && !groups.empty() ? 32 * s : 0);
    const double centre = parent.left() + parent.width() / 2;
    if (!landscape) {
        for (const json* group : groups) {
            const std::vector<Keyword> keys = keywords((*group)["buttons"]);
            const std::size_t rows = (keys.size() + 1) / 2;
            for (std::size_t k = 0; k < rows; ++k) {
                const std::size_t in_row = std::min<std::size_t>(2, keys.size() - 2 * k);
                const double row_width = static_cast<double>(in_row) * 300 * s + static_cast<double>(in_row - 1) * g;
                const double left = groups.size() == 1 ? centre - row_width / 2 : centre - 306.25 * s;
                const double top = bottom - static_cast<double>(k + 1) * 80 * s - static_cast<double>(k) * g;
                for (std::size_t j = 0; j < in_row; ++j) consider(keys[2 * k + j], Rect(left + static_cast<double>(j) * (300 * s + g), top, 300 * s, 80 * s));
            }
            bottom -= static_cast<double>(rows) * (80 * s + g);
        }
    } else if (!groups.empty()) {
        const double total = static_cast<double>(groups.size()) * 300 * s + static_cast<double>(groups.size() - 1) * g;
        double left = parent.left() + (parent.width() - total) / 2;
        for (const json* group : groups) {
            const std::vector<Keyword> keys = keywords((*group)["buttons"]);
            const double n = static_cast<double>(keys.size());
            double top = bottom - n * 80 * s - (n - 1) * g;
            for (const Keyword& k : keys) {
                consider(k, Rect(left, top, 300 * s, 80 * s));
                top += 80 * s + g;
            }
            left += 300 * s + g;
        }
    }
    if (count != 1 || !found) fail("current selected keyword is absent, mismatched, or disabled");
    if (!parent.contains(*found)) fail("keyword clipped by current flow parent");
    return *found;
}

json computed_target(const Frame& f) {
    const json& b = f.binding;
    const json& entry = f.entry;
    const std::string mode = text_field(entry, "mode").value_or("");
    const json& profile = value_of(f.current_ui, "profile");
    if (!flag_is_true(profile, "confirmed") || !has_text(profile, "source")) block("current_profile_missing", {"confirmed canvas profile"});
    const mini_torvek::Viewport viewport(f.width, f.height, {f.origin[0], f.origin[1]}, f.safe);
    const auto percent = integer_field(profile, "percent");
    if (!percent) fail("profile percent must be a whole number");
    const mini_torvek::CanvasContext canvas = mini_torvek::resolve_canvas(
        viewport, text_field(profile, "style").value_or(""), static_cast<int>(*percent), text_field(profile, "orientation").value_or(""),
        mini_torvek::CanvasProfile(number(value_of(profile, "reference_width"), "reference_width"),
                                   number(value_of(profile, "reference_height"), "reference_height"),
                                   number(value_of(profile, "minimum_width"), "minimum_width"), profile["source"].get<std::string>(), true));
    const double s = canvas.scale();

    if (!flag_is_true(b, "source_bound") || !has_text(b, "layout_source") || !has_text(b, "layout_revision")) {
        block("current_parent_binding_missing", array_or_empty(value_of(entry, "requires")));
    }
    std::vector<std::string> expected;
    for (const json& row : array_or_empty(value_of(entry, "evidence"))) {
        if (const auto d = text_field(row, "payload_sha256")) expected.push_back(*d);
    }
    if (expected.empty()) {
        for (const json& ref : array_or_empty(value_of(entry, "source_refs"))) {
            if (const auto d = text_field(ref, "sha256")) expected.push_back(*d);
        }
    }
    std::sort(expected.begin(), expected.end());
    json absent = json::array();
    const json& hashes = array_or_empty(value_of(f.current_ui, "source_hashes"));
    for (const std::string& d : expected) {
        if (std::find(hashes.begin(), hashes.end(), json(d)) == hashes.end()) absent.push_back(d);
    }
    if (!absent.empty()) block("source_revision_unverified", absent);

    std::optional<Rect> parent;
    if (mode != "tracker_first") {
        const std::string suffix = text_field(entry, "node_suffix").value_or("");
        bool found = false;
        for (const json& row : array_or_empty(value_of(entry, "evidence"))) {
            const auto path = text_field(row, "node_path");
            if (path && path->ends_with(suffix) && value_of(b, "node_path") == *path) found = true;
        }
        if (!found) block("source_node_mismatch", {suffix});
        parent = rect_of(value_of(b, "parent_rect"), "parent_rect");
    }

    Rect rect(0, 0, 1, 1);
    std::string formula;
    const Rect safe = canvas.safe_rect();
    if (mode == "tracker_first") {
        if (value_of(b, "index") != 0 || !flag_is_true(b, "first_row_identity_confirmed")) {
            block("tracker_selection_unbound", {"first tracker row identity"});
        }
        const double tracker_top = canvas.landscape() ? 244 : 332;
        rect = Rect(safe.right() - 100 * s, safe.top() + (tracker_top + 14) * s, 70 * s, 10 * s);
        formula = "safe.right - 100*s; safe.top + (tracker_top + 14)*s; 70*s by 10*s";
    } else if (mode == "resolved_layout") {
        if (!flag_is_true(b, "layout_completed") || array_or_empty(value_of(b, "active_children")).empty()) {
            block("dynamic_layout_unresolved", array_or_empty(value_of(entry, "requires")));
        }
        if (!text_is(b, "rect_source", "native-layout-rule")) block("layout_rect_source_rejected", {"native-layout-rule rectangle"});
        rect = rect_of(value_of(b, "resolved_rect"), "resolved_rect");
        if (!parent->contains(rect)) block("target_outside_parent", {"unclipped source parent"});
        formula = "current native layout rule output; center of fully visible source-bound raycast rectangle";
    } else if (mode == "reward_single") {
        if (value_of(b, "active_children") != json::array({"Button_Action"})) block("reward_layout_variant_unresolved", {"only Button_Action active"});
        if (!flag_is_true(b, "reward_title_confirmed")) block("reward_identity_unconfirmed", {"exact quest reward title"});
        rect = Rect(parent->left() + 48 * s, parent->bottom() - 112 * s, parent->width() - 96 * s, 80 * s);
        formula = "HorizontalLayoutGroup sole active child: left/right 48*s, bottom 32*s, height 80*s";
    } else if (mode == "dialogue_flow") {
        const std::string orientation = text_field(profile, "orientation").value_or("");
        if (orientation != "landscape" && orientation != "portrait") fail("unknown dialogue orientation");
        rect = dialogue_rect(b, *parent, s, orientation == "landscape");
        formula =
            "MMML947/948/949 complete source-bound lists; landscape special columns or portrait 612.5-wide groups wrapping upward; "
            "portrait general min350; 12-unit gaps and 32-unit section gap";
    } else if (mode == "delivery_submit") {
        reservation_check(b);
        if (!flag_is_true(b, "is_deliver_button_enabled") || !text_is(b, "alignment_source", "native-layout")) {
            block("current_delivery_grid_binding_missing", array_or_empty(value_of(entry, "requires")));
        }
        if (parent->height() < 234 * s) fail("delivery topArea cannot fit source fixed rows");
        const json& alignment = value_of(b, "button_alignment");
        const auto axis = [&](const char* name) {
            const auto v = number_field(alignment, name);
            if (!v || (*v != 0 && *v != 0.5 && *v != 1)) fail("unresolved delivery button alignment");
            return *v;
        };
        const double x = axis("x"), y = axis("y");
        const Rect cell(parent->left(), parent->top() + parent->height() - 134 * s, parent->width(), 64 * s);
        rect = Rect(cell.left() + (cell.width() - 480 * s) * x, cell.top() + (cell.height() - 64 * s) * y, 480 * s, 64 * s);
        if (!cell.contains(rect)) fail("delivery button clipped in source grid cell");
        formula = "MMML324 topArea inner row4 of 60px 1fr 40px 64px 38px 32px; button480x64; explicit current native alignment";
    } else if (mode == "delivery_grid") {
        std::vector<std::string> order;
        for (const json& id : array_or_empty(value_of(b, "ordered_item_ids"))) order.push_back(value_text(id));
        std::vector<std::string> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        const auto at = std::find(order.begin(), order.end(), value_text(value_of(b, "item_id")));
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end() || !is_present(b, "item_id") || at == order.end()) {
            fail("current delivery item identity/order ambiguous");
        }
        if (!flag_is_true(b, "item_identity_verified") || !text_is(b, "flow_defaults_source", "native-layout")) {
            fail("current item identity and native flow defaults required");
        }
        const json& flow = value_of(b, "flow_defaults");
        if (!text_is(flow, "direction", "right") || !text_is(flow, "align", "left") || value_of(flow, "hgap_ui") != 0 ||
            !text_is(flow, "break_direction", "down")) {
            fail("delivery flow variant not compiled");
        }
        const double columns = std::floor(parent->width() / (128 * s));
        if (!(columns >= 1)) fail("delivery content too narrow");
        const double scroll = number(value_of(b, "scroll_y"), "scroll_y");
        if (scroll < 0) fail("negative scroll offset");
        const double i = static_cast<double>(at - order.begin());
        const double column = std::fmod(i, columns), row = std::floor(i / columns);
        rect = Rect(parent->left() + column * 128 * s, parent->top() + 56 * s + row * 154 * s - scroll, 128 * s, 138 * s);
        if (!rect_of(value_of(b, "clip_rect"), "clip_rect").contains(rect)) block("delivery_item_clipped", {"fully visible item cell"});
        formula = "MMML324/326/238 wrapping 128x138 item cells; top padding56, row gap16, observed flow defaults/order/scroll";
    } else {
        block("unsupported_formula", {mode});
    }

    if (!safe.contains(rect)) block("target_clipped", {"fully visible control"});
    const double inset = std::min({3.0, rect.width() / 4, rect.height() / 4});
    const mini_torvek::LayoutTarget target = mini_torvek::target_from_rect(canvas, rect, {}, inset);
    json out = ready(f, "click");
    out["point_client"] = json::array({static_cast<std::int64_t>(target.client_point.x), static_cast<std::int64_t>(target.client_point.y)});
    out["point_desktop"] = json::array({static_cast<std::int64_t>(target.screen_point.x), static_cast<std::int64_t>(target.screen_point.y)});
    out["rect"] = rect_json(rect);
    out["formula"] = formula;
    out["scale"] = s;
    out["layout_source"] = value_of(b, "layout_source");
    out["layout_revision"] = value_of(b, "layout_revision");
    return out;
}

// The gates after the current UI is known to be there.
json geometry(const Frame& f, const json& viewport) {
    const json& ui = f.current_ui;
    const json& b = f.binding;
    const json& entry = f.entry;
    const std::optional<std::string> observed_at = text_field(ui, "observed_at");
    if (!observed_at) fail("observed_at must be a timestamp text");
    try {
        stamp(*observed_at);
    } catch (const TimeError& e) {
        if (e.fault() == TimeFault::zone_missing) fail("observed_at requires timezone");
        throw;
    }
    const json& current = value_of(ui, "viewport");
    if (!current.is_object() || value_of(current, "width") != value_of(viewport, "width") ||
        value_of(current, "height") != value_of(viewport, "height") || origin_of(current) != f.origin) {
        block("viewport_changed", {"current viewport binding"});
    }
    if (value_of(b, "frame_id") != value_of(ui, "frame_id")) block("stale_binding", {"binding for current frame"});
    const json& occluded = value_of(b, "occluded");
    const bool probe_ready = text_is(b, "input_kind", "pointer_probe") && flag_is_true(b, "pointer_probe_ready");
    if (!flag_is_true(b, "enabled") || !(occluded == false || (probe_ready && occluded.is_null()))) {
        block("target_not_confirmed_interactable", {"enabled and unobscured target"});
    }
    if (value_of(b, "screen") != json(text_field(entry, "screen").value_or("hud"))) block("screen_mismatch", {"current screen identity"});
    if (is_present(entry, "label")) {
        const json& label = entry["label"];
        const json& got = value_of(b, "label");
        const bool ok = label.is_array() ? std::find(label.begin(), label.end(), got) != label.end() : got == label;
        if (!ok) block("label_mismatch", {"exact target label"});
    }
    if (is_quest_control(f.target_id)) {
        const json& goal = value_of(ui, "goal");
        if (is_blank(value_of(goal, "quest_id")) || value_text(goal["quest_id"]) != value_text(value_of(b, "quest_id"))) {
            block("quest_identity_missing_or_mismatch", {"exact current quest ID"});
        }
        if (f.target_id != "quest.track" && f.target_id != "reward.confirm" &&
            (is_blank(value_of(goal, "npc")) || value_of(goal, "npc") != value_of(b, "npc"))) {
            block("npc_identity_missing_or_mismatch", {"current quest NPC"});
        }
        if ((f.target_id.starts_with("dialogue.") || f.target_id.starts_with("delivery.")) && !flag_is_true(b, "ownership_verified") &&
            !direct_request_input(f.target_id, b, goal)) {
            block("current_quest_npc_ownership_missing", {"current offered/accepted quest and NPC relation"});
        }
    }
    if (f.target_id == "delivery.submit") reservation_check(b);
    if (f.target_id == "delivery.item") item_identity_check(b);

    const std::string mode = text_field(entry, "mode").value_or("");
    if (mode == "key") {
        if (value_of(b, "key") != value_of(entry, "key") || !flag_is_true(b, "keymap_observed")) {
            block("current_keymap_missing", {"observed Map=M mapping"});
        }
        json out = ready(f, "key");
        out["key"] = entry["key"];
        out["point_client"] = nullptr;
        out["point_desktop"] = nullptr;
        return out;
    }
    if (text_is(b, "rect_source", "current-native-output")) return native_target(f);
    if (mode == "mmml_output" || (!array_or_empty(value_of(entry, "runtime_layout_tags")).empty() &&
                                  text_is(b, "rect_source", "current-mmml-output"))) {
        return mmml_target(f);
    }
    if (pointer_kind(b)) block("current_pointer_requires_native_or_mmml_rectangle", {"current native or MMML rectangle"});
    return computed_target(f);
}

json blocked(std::string_view target_id, const std::string& code, const json& missing, const json* entry) {
    json out = {{"target_id", target_id},
                {"status", "blocked"},
                {"reason_codes", unique(json::array({code}))},
                {"missing", unique(missing)},
                {"point_client", nullptr},
                {"point_desktop", nullptr},
                {"runtime_input_authorized", false},
                {"live_verified", false}};
    if (entry != nullptr) {
        if (entry->contains("gap")) out["gap"] = (*entry)["gap"];
        if (entry->contains("source_refs")) out["source_refs"] = (*entry)["source_refs"];
    }
    return out;
}

}  // namespace

json build_target(const std::filesystem::path& data_root, std::string_view target_id, const json& viewport, const json& current_ui) {
    const std::shared_ptr<const json> map = current_ui_map(data_root);
    const json& targets = value_of(*map, "targets");
    const json& entry = value_of(targets, target_id);
    if (!entry.is_object()) return blocked(target_id, "unknown_target", json::array(), nullptr);
    if (text_is(entry, "mode", "unmapped")) return blocked(target_id, "source_target_unmapped", array_or_empty(value_of(entry, "requires")), &entry);

    json missing = json::array();
    for (const char* field : {"frame_id", "observed_at", "session_id", "window_signature"}) {
        if (is_blank(value_of(current_ui, field))) missing.push_back(field);
    }
    if (!text_is(current_ui, "evidence_kind", "current-frame")) missing.push_back("current-frame evidence");
    const json& binding = value_of(value_of(current_ui, "bindings"), target_id);
    if (!binding.is_object()) missing.push_back("bindings." + std::string(target_id));
    if (!missing.empty()) return blocked(target_id, "current_ui_missing", missing, &entry);

    try {
        Frame f{std::string(target_id), entry, current_ui, binding};
        f.width = number(value_of(viewport, "width"), "viewport width");
        f.height = number(value_of(viewport, "height"), "viewport height");
        f.origin = origin_of(viewport);
        f.viewport_rect = Rect(0, 0, f.width, f.height);
        f.safe = rect_of(value_of(current_ui, "safe_rect"), "safe_rect");
        return geometry(f, viewport);
    } catch (const Blocked& b) {
        return blocked(target_id, b.code, b.missing, &entry);
    } catch (const std::invalid_argument& e) {  // the layout model's errors and the explicit ones here
        return blocked(target_id, "invalid_or_incomplete_ui_geometry", json::array({e.what()}), &entry);
    } catch (const std::out_of_range& e) {
        return blocked(target_id, "invalid_or_incomplete_ui_geometry", json::array({e.what()}), &entry);
    } catch (const std::overflow_error& e) {
        return blocked(target_id, "invalid_or_incomplete_ui_geometry", json::array({e.what()}), &entry);
    } catch (const std::domain_error& e) {
        return blocked(target_id, "invalid_or_incomplete_ui_geometry", json::array({e.what()}), &entry);
    }
}

}  // namespace torvek2

namespace torvek2 {
namespace {

// The pipeline of the model folder, run as it is: no row filter of its own.
class FolderOcrEngine final : public mini_torvek::OcrEngine {
public:
    FolderOcrEngine(const std::filesystem::path& folder, int threads)
        : pipeline_(mini_torvek::ocr_folder_config(folder, threads, 1)) {}
    mini_torvek::OcrResultPtr operator()(const cv::Mat& bgr) override { return pipeline_.run(bgr); }

private:
    mini_torvek::OcrPipeline pipeline_;
};

// Any pixel mode as 8-bit blue-green-red: frames of the engine are RGB.
cv::Mat bgr_of(const cv::Mat& image) {
    cv::Mat eight;
    if (image.depth() == CV_8U) {
        eight = image;
    } else if (image.depth() == CV_16U) {
        image.convertTo(eight, CV_8U, 1.0 / 257.0);
    } else {
        image.convertTo(eight, CV_8U);
    }
    cv::Mat bgr;
    switch (eight.channels()) {
        case 1: cv::cvtColor(eight, bgr, cv::COLOR_GRAY2BGR); break;
        case 3: cv::cvtColor(eight, bgr, cv::COLOR_RGB2BGR); break;
        case 4: cv::cvtColor(eight, bgr, cv::COLOR_RGBA2BGR); break;
        default: throw ValueRefusal("ocr_image_channels_unsupported");
    }
    return bgr;
}

}  // namespace

struct OfflineOCR::Impl {
    std::shared_ptr<mini_torvek::OcrEngine> engine;
};

OfflineOCR::OfflineOCR(int threads) : OfflineOCR(mini_torvek::default_ocr_model_folder(), threads) {}

OfflineOCR::OfflineOCR(const std::filesystem::path& folder, int threads) : impl_(std::make_unique<Impl>()) {
    const std::string fault = mini_torvek::ocr_model_integrity_fault(folder);
    if (!fault.empty()) throw ValueRefusal(std::string(OCR_INTEGRITY_FAILURE) + fault);
    impl_->engine = std::make_shared<FolderOcrEngine>(folder, threads);
}

OfflineOCR::OfflineOCR(std::shared_ptr<mini_torvek::OcrEngine> engine) : impl_(std::make_unique<Impl>()) {
    if (!engine) throw ValueRefusal("ocr_engine_required");
    impl_->engine = std::move(engine);
}

OfflineOCR::~OfflineOCR() = default;
OfflineOCR::OfflineOCR(OfflineOCR&&) noexcept = default;
OfflineOCR& OfflineOCR::operator=(OfflineOCR&&) noexcept = default;

std::vector<OcrTextRow> OfflineOCR::read(const cv::Mat& image) {
    std::vector<OcrTextRow> rows;
    if (image.empty()) return rows;
    cv::Size whole;
    cv::Point at;
    image.locateROI(whole, at);
    const mini_torvek::OcrResultPtr result =
        impl_->engine->run_crop(bgr_of(image), {static_cast<double>(at.x), static_cast<double>(at.y), 1});
    if (!result || result->boxes.empty() || result->txts.empty()) return rows;
    const std::size_t n = std::min({result->boxes.size(), result->txts.size(), result->scores.size()});
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& quad = result->boxes[i];
        OcrTextRow row{result->txts[i], result->scores[i], {quad[0][0], quad[0][1], quad[0][0], quad[0][1]}};
        for (const auto& corner : quad) {
            row.box[0] = std::min(row.box[0], corner[0]);
            row.box[1] = std::min(row.box[1], corner[1]);
            row.box[2] = std::max(row.box[2], corner[0]);
            row.box[3] = std::max(row.box[3], corner[1]);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

nlohmann::json ocr_rows_json(const std::vector<OcrTextRow>& rows) {
    json out = json::array();
    for (const OcrTextRow& row : rows) {
        out.push_back({{"text", row.text}, {"score", row.score}, {"box", row.box}});
    }
    return out;
}

OcrReader ocr_read_of(OfflineOCR& reader) {
    return [&reader](const cv::Mat& crop) { return reader.read(crop); };
}

}  // namespace torvek2
