#include "mini_torvek/layout/source_dungeon_ocr_geometry.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr double RECOVERY_MARGIN_UI = 48;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

double padding_ui(std::string_view purpose) {
    if (purpose == "title") return 24;
    if (purpose == "header" || purpose == "matching" || purpose == "footer") return 8;
    return 0;
}

Rect grown(const Rect& r, double by) { return Rect(r.left() - by, r.top() - by, r.width() + 2 * by, r.height() + 2 * by); }

json normalized(const CanvasContext& context, const Rect& r) {
    const auto n = context.viewport().rect_to_normalized(r);
    return json::array({n[0], n[1], n[2], n[3]});
}

class Crops {
public:
    // Adds to `out` beside `records`, the rows the crops are derived from.
    Crops(const CanvasContext& context, std::string_view scene, const RoleGeometries& records, RoleGeometries& out,
          DungeonOcrCrops* made)
        : context_(context), safe_(context.safe_rect()), scene_(scene), records_(records), out_(out), made_(made) {}

    void add(std::string_view purpose, const Rect& allocation, std::string_view source, const json& assumptions) {
        std::string key;
        if (made_) {
            // The crop follows from these alone on one canvas.
            key.reserve(scene_.size() + purpose.size() + source.size() + 4 * sizeof(double) + 2);
            key.append(scene_).append(1, '\n').append(purpose).append(1, '\n').append(source);
            for (const double v : {allocation.left(), allocation.top(), allocation.width(), allocation.height()}) {
                key.append(reinterpret_cast<const char*>(&v), sizeof v);
            }
            if (const RoleGeometry* crop = made_->find(key, assumptions)) {
                out_.add(role_of(purpose), *crop, records_);
                return;
            }
        }
        const double s = context_.scale();
        const double pad = padding_ui(purpose);
        const Rect padded = grown(allocation, pad * s);
        const std::optional<Rect> ocr = padded.intersection(safe_);
        if (!ocr) return;
        const Rect recovery = *grown(padded, RECOVERY_MARGIN_UI * s).intersection(safe_);
        const json metadata = {{"actuator", false},
                               {"ocr_only", true},
                               {"ocr_purpose", purpose},
                               {"normalized_roi", normalized(context_, *ocr)},
                               {"normalized_recovery_roi", normalized(context_, recovery)},
                               {"source", source},
                               {"assumptions", assumptions},
                               {"scene", scene_},
                               {"text_allocation_bounds", bounds_metadata(allocation)},
                               {"ocr_padding_ui", pad},
                               {"coordinate_space", "physical-client"},
                               {"fully_visible", ocr->contains(padded)}};
        const RoleGeometry crop(padded, ocr, true, false, metadata);
        if (made_) made_->keep(std::move(key), assumptions, crop);
        out_.add(role_of(purpose), crop, records_);
    }

    // A crop over a record's visible part, with the record's own provenance.
    void alias(std::string_view purpose, const RoleGeometry& record) {
        if (!record.ocr_rect()) return;
        const json& meta = record.metadata();
        const json* source = base::find_member(meta, "source");
        const json* assumptions = base::find_member(meta, "assumptions");
        add(purpose, *record.ocr_rect(),
            source && source->is_string() ? source->get<std::string>() : std::string("source scene child"),
            assumptions && assumptions->is_array() ? *assumptions : json::array());
    }

private:
    // The next row name of a purpose, counted per call.
    std::string role_of(std::string_view purpose) {
        const int index = next_[std::string(purpose)]++;
        return "ocr.dungeon." + std::string(purpose) + "." + std::to_string(index);
    }

    const CanvasContext& context_;
    Rect safe_;
    std::string scene_;
    const RoleGeometries& records_;
    RoleGeometries& out_;
    DungeonOcrCrops* made_;
    std::map<std::string, int> next_;
};

}  // namespace

struct DungeonOcrCrops::Made {
    json assumptions;
    RoleGeometry crop;
};

DungeonOcrCrops::DungeonOcrCrops() = default;
DungeonOcrCrops::~DungeonOcrCrops() = default;

const RoleGeometry* DungeonOcrCrops::find(const std::string& key, const json& assumptions) const {
    const auto it = made_.find(key);
    return it != made_.end() && it->second->assumptions == assumptions ? &it->second->crop : nullptr;
}

void DungeonOcrCrops::keep(std::string key, const json& assumptions, const RoleGeometry& crop) {
    made_.insert_or_assign(std::move(key), std::make_unique<Made>(Made{assumptions, crop}));
}

RoleGeometries enrich_dungeon_ocr(const CanvasContext& context, std::string_view scene, const json& /*state*/,
                                  const RoleGeometries& records, DungeonOcrCrops* made) {
    RoleGeometries added = dungeon_ocr_rows(context, scene, records, made);
    if (added.empty()) return records;
    RoleGeometries out = records;
    for (auto& [role, row] : std::move(added).take_rows()) out.add(std::move(role), std::move(row));
    return out;
}

RoleGeometries dungeon_ocr_rows(const CanvasContext& context, std::string_view scene, const RoleGeometries& records,
                                DungeonOcrCrops* made) {
    static const std::set<std::string_view> SCENES = {"abyss.list",      "abyss.entry",  "goddess.list",
                                                      "goddess.entry",   "goddess.warning", "vanguard.tab",
                                                      "vanguard.entry",  "main_menu"};
    RoleGeometries out;
    if (!SCENES.count(scene)) return out;
    Crops crops(context, scene, records, out, made);
    const Rect safe = context.safe_rect();
    const double s = context.scale();

    if (scene == "abyss.list" || scene == "vanguard.tab" || scene == "vanguard.entry" || scene == "goddess.entry") {
        const double height = scene == "vanguard.entry" ? 160 : scene == "goddess.entry" ? 100 : 96;
        crops.add("title", Rect(safe.left(), safe.top(), safe.width(), height * s),
                  "source Common_Header / source entry top allocation",
                  json::array({"candidate common-header text allocation; instantiated text width unresolved"}));
    }

    std::optional<Rect> footer;
    for (const auto& [role, record] : records) {
        if (!record.visible()) continue;
        if (ends_with(role, ".title")) crops.alias("title", record);
        if (starts_with(role, "abyss.party.") || starts_with(role, "abyss.difficulty.") ||
            starts_with(role, "dungeon.list.mode.") || starts_with(role, "dungeon.list.difficulty.") ||
            role == "vanguard.tab") {
            crops.alias("header", record);
        }
        if (starts_with(role, "abyss.list.group.")) crops.alias("cards", record);
        if (starts_with(role, "dungeon.list.section.")) crops.alias("graph", record);
        if (ends_with(role, ".confirm") || ends_with(role, ".left") || ends_with(role, ".party_search") ||
            role == "dungeon.list.enter") {
            if (const std::optional<Rect>& part = record.ocr_rect()) {
                footer = footer ? Rect(std::min(footer->left(), part->left()), std::min(footer->top(), part->top()),
                                       std::max(footer->right(), part->right()) - std::min(footer->left(), part->left()),
                                       std::max(footer->bottom(), part->bottom()) - std::min(footer->top(), part->top()))
                                : *part;
            }
        }
        if (ends_with(role, ".match.label")) crops.alias("matching", record);
        if (ends_with(role, ".match")) {
            crops.alias("toggle", record);
            if (scene == "vanguard.entry") {
                const Rect& toggle = record.rect();
                crops.add("matching", Rect(toggle.left() - 258 * s, toggle.top(), 240 * s, toggle.height()),
                          "BattlefieldAssaultEntryUI738 -> Toggle170 leftText max240/gap18",
                          json::array({"candidate source maximum text allocation; glyph width is not240"}));
            }
        }
        if (role == "dungeon.entry.mission" || role == "dungeon.entry.double_loot" || role == "dungeon.mission.accept") {
            crops.alias("options", record);
        }
        if (role == "dungeon.entry.double_loot") {
            const json* parent = base::find_member(record.metadata(), "source_parent_bounds");
            if (parent && parent->is_array() && parent->size() == 4) {
                const auto b = parent->get<std::vector<double>>();
                crops.add("options", Rect(b[0], b[1], b[2] - b[0], b[3] - b[1]),
                          "GoddessEntryMissionListSubMissionItem source parent with heading/description/button",
                          json::array());
            }
        }
        if (role == "dungeon.entry.free_warning") {
            crops.add("warning", Rect(safe.center().x - 320 * s, record.rect().top() - 240 * s, 640 * s, 320 * s),
                      "CommonPopup_CancelConfirm202 / CommonFrame_Popup210 width640",
                      json::array({"candidate standard free-warning content height240 UI units"}));
        }
        if (scene == "main_menu") crops.alias("menu", record);
    }
    if (footer) {
        crops.add("footer", *footer, "source footer child union; OCR only, not a merged input target", json::array());
    }
    if (scene == "goddess.entry") {
        const double center_x = context.landscape() ? safe.center().x + 376 * s : safe.center().x;
        const Rect parent = context.landscape()
                                ? Rect(center_x - 360 * s, safe.top() + 100 * s, 720 * s, safe.height() - 212 * s)
                                : Rect(center_x - 360 * s, safe.top() + 160 * s, 720 * s, 624 * s);
        crops.add("options", parent, "GoddessDungeonEntryUI recovered720-wide reward/list parent",
                  json::array({"candidate reward text within recovered parent; exact text child binding unresolved"}));
    }
    return out;
}

}  // namespace mini_torvek
