#include "mini_torvek/layout/screen_calculator.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

namespace mini_torvek {
namespace {

using nlohmann::json;

void check_plain(const json& v, std::string_view where) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::boolean:
        case json::value_t::string:
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return;
        case json::value_t::number_float:
            if (!std::isfinite(v.get<double>())) break;
            return;
        case json::value_t::array:
            for (const json& item : v) check_plain(item, where);
            return;
        case json::value_t::object:
            for (const auto& [_, item] : v.items()) check_plain(item, where);
            return;
        default:
            break;
    }
    throw std::invalid_argument("calculator metadata must be plain data: " + std::string(where));
}

json optional_rect(const std::optional<Rect>& r) { return r ? rect_metadata(*r) : json(nullptr); }

Rect rect_from(const json& v) {
    if (!v.is_array() || v.size() != 4) throw std::invalid_argument("cached rectangle needs four numbers");
    return Rect(v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>());
}

bool finite_number(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

}  // namespace

json rect_metadata(const Rect& rect) { return json::array({rect.left(), rect.top(), rect.width(), rect.height()}); }

std::optional<Rect> rect_from_metadata(const json& value) {
    if (!value.is_array() || value.size() != 4) return std::nullopt;
    for (const json& v : value) {
        if (!finite_number(v)) return std::nullopt;
    }
    if (!(value[2].get<double>() > 0) || !(value[3].get<double>() > 0)) return std::nullopt;
    try {
        return rect_from(value);
    } catch (const LayoutError&) {
        return std::nullopt;  // right or bottom beyond the finite range
    }
}

json bounds_metadata(const Rect& rect) { return json::array({rect.left(), rect.top(), rect.right(), rect.bottom()}); }

RoleGeometry::RoleGeometry(Rect rect, std::optional<Rect> ocr_rect, bool visible, bool enabled)
    : RoleGeometry(rect, ocr_rect, visible, enabled, json::object()) {}

RoleGeometry::RoleGeometry(Rect rect, std::optional<Rect> ocr_rect, bool visible, bool enabled, json metadata)
    : rect_(rect), ocr_rect_(ocr_rect), visible_(visible), enabled_(enabled) {
    if (!metadata.is_object()) throw std::invalid_argument("calculator metadata must be a mapping");
    for (const auto& [key, v] : metadata.items()) check_plain(v, key);
    // Made modifiable, so that with_members can change an object no one
    // else holds; held as const everywhere else.
    metadata_ = std::make_shared<json>(std::move(metadata));
}

RoleGeometry::RoleGeometry(std::string role, Rect rect, std::optional<Rect> ocr_rect, bool visible, bool enabled,
                           json metadata)
    : RoleGeometry(rect, ocr_rect, visible, enabled, std::move(metadata)) {
    if (role.empty()) throw LayoutError("role name required");
    carried_role_ = std::move(role);
}

RoleGeometry RoleGeometry::with_metadata(json metadata) const {
    RoleGeometry copy(rect_, ocr_rect_, visible_, enabled_, std::move(metadata));
    copy.carried_role_ = carried_role_;
    return copy;
}

RoleGeometry RoleGeometry::with_members(json members) && {
    if (!members.is_object()) throw std::invalid_argument("calculator metadata must be a mapping");
    for (const auto& [key, v] : members.items()) check_plain(v, key);
    if (metadata_.use_count() != 1) metadata_ = std::make_shared<json>(*metadata_);
    json& metadata = const_cast<json&>(*metadata_);  // made modifiable by the constructor and held by this record alone
    for (auto& [key, v] : members.items()) metadata[key] = std::move(v);
    return std::move(*this);
}

bool RoleGeometry::operator==(const RoleGeometry& other) const {
    return rect_ == other.rect_ && ocr_rect_ == other.ocr_rect_ && visible_ == other.visible_ &&
           enabled_ == other.enabled_ && carried_role_ == other.carried_role_ && *metadata_ == *other.metadata_;
}

void RoleGeometries::add(std::string role, RoleGeometry geometry) {
    if (role.empty()) throw LayoutError("role name required");
    if (find(role)) throw LayoutError("role appears twice in one scene variant: " + role);
    rows_.emplace_back(std::move(role), std::move(geometry));
}

void RoleGeometries::add(std::string role, RoleGeometry geometry, const RoleGeometries& beside) {
    if (!role.empty() && beside.find(role)) throw LayoutError("role appears twice in one scene variant: " + role);
    add(std::move(role), std::move(geometry));
}

const RoleGeometry* RoleGeometries::find(std::string_view role) const {
    for (const Row& row : rows_) {
        if (row.first == role) return &row.second;
    }
    return nullptr;
}

const RoleGeometry& RoleGeometries::at(std::string_view role) const {
    if (const RoleGeometry* g = find(role)) return *g;
    throw LayoutError("role is not in this scene variant: " + std::string(role));
}

RoleGeometry common_record(const CanvasContext& context, const Rect& rect, bool actuator, const json& metadata,
                           const std::optional<Rect>& clip_parent) {
    const Rect clip = clip_parent.value_or(context.safe_rect());
    const std::optional<Rect> ocr = rect.intersection(clip);
    const bool fully_visible = clip.contains(rect);
    json meta = metadata.is_null() ? json::object() : metadata;
    meta[meta::ACTUATOR] = actuator;
    meta[meta::OBSERVATION_ONLY] = !actuator;
    meta[meta::FULLY_VISIBLE] = fully_visible;
    meta[meta::COORDINATE_SPACE] = meta::PHYSICAL_CLIENT;
    meta[meta::SOURCE_LIVE_VERIFIED] = false;
    meta[meta::RUNTIME_CLICK_APPROVED] = false;
    meta[meta::SCALE] = context.scale();
    meta[meta::NORMALIZED_ROI] = nullptr;
    if (ocr && context.root_rect().contains(*ocr)) {
        const auto roi = context.viewport().rect_to_normalized(*ocr);
        meta[meta::NORMALIZED_ROI] = json::array({roi[0], roi[1], roi[2], roi[3]});
    }
    return RoleGeometry(rect, ocr, ocr.has_value(), actuator && fully_visible, meta);
}

json role_geometries_json(const RoleGeometries& rows) {
    json out = json::array();
    for (const auto& [role, g] : rows) {
        json row = {{"role", role},
                    {"rect", rect_metadata(g.rect())},
                    {"ocr_rect", optional_rect(g.ocr_rect())},
                    {"visible", g.visible()},
                    {"enabled", g.enabled()},
                    {"metadata", g.metadata()}};
        if (g.carried_role()) row["carried_role"] = *g.carried_role();
        out.push_back(std::move(row));
    }
    return out;
}

namespace {
// Rebuilds a typed record from the cache; only this module may set the role
// of an arbitrary record.
struct CachedRecord : RoleGeometry {
    CachedRecord(std::string role, Rect rect, std::optional<Rect> ocr, bool visible, bool enabled, const json& metadata)
        : RoleGeometry(std::move(role), rect, ocr, visible, enabled, metadata) {}
};
}  // namespace

RoleGeometries role_geometries_from_json(const json& rows) {
    RoleGeometries out;
    for (const json& row : rows) {
        const json& ocr = row.at("ocr_rect");
        const Rect rect = rect_from(row.at("rect"));
        const std::optional<Rect> ocr_rect = ocr.is_null() ? std::nullopt : std::optional<Rect>(rect_from(ocr));
        const bool visible = row.at("visible").get<bool>();
        const bool enabled = row.at("enabled").get<bool>();
        if (const auto carried = row.find("carried_role"); carried != row.end()) {
            out.add(row.at("role").get<std::string>(),
                    CachedRecord(carried->get<std::string>(), rect, ocr_rect, visible, enabled, row.at("metadata")));
        } else {
            out.add(row.at("role").get<std::string>(), RoleGeometry(rect, ocr_rect, visible, enabled, row.at("metadata")));
        }
    }
    return out;
}

VariantOutcome calculate_variant(const std::function<RoleGeometries()>& produce) {
    try {
        return {produce(), {}};
    } catch (const LayoutError& e) {
        return {std::nullopt, e.what()};
    }
}

}  // namespace mini_torvek
