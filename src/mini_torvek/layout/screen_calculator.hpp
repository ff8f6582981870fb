#pragma once
// What every screen calculator shares. A calculator is a plain function of a
// resolved CanvasContext and the variant's explicit plain inputs (plus, where
// its family needs one, an already loaded rule object) that returns one
// RoleGeometry per role, in the order it produced them. It reads only its
// rule files, the execution rules (through their accessors), the static
// catalogs and its inputs: never the window, a capture, the game process or
// the input devices, and it never approves input.
//
// Failure contract: a LayoutError means "this scene variant cannot be
// calculated for this canvas" and marks that variant unavailable; any other
// failure (a missing rule file, a missing execution rule) stops the whole
// preparation.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Metadata keys that several calculators write and consumers read.
namespace meta {
inline constexpr std::string_view ACTUATOR = "actuator";
inline constexpr std::string_view OBSERVATION_ONLY = "observation_only";
inline constexpr std::string_view SOURCE = "source";
inline constexpr std::string_view REVISION = "revision";
inline constexpr std::string_view RULE_SHA256 = "rule_sha256";
inline constexpr std::string_view SCENE = "scene";
inline constexpr std::string_view COORDINATE_SPACE = "coordinate_space";
inline constexpr std::string_view SOURCE_LIVE_VERIFIED = "source_live_verified";
inline constexpr std::string_view RUNTIME_CLICK_APPROVED = "runtime_click_approved";
inline constexpr std::string_view NORMALIZED_ROI = "normalized_roi";
inline constexpr std::string_view SOURCE_CLICK_INTERIOR = "source_click_interior";
inline constexpr std::string_view MEASURED_FIXED_INTERIOR = "measured_fixed_interior";
inline constexpr std::string_view FULLY_VISIBLE = "fully_visible";
inline constexpr std::string_view SOURCE_ENABLED = "source_enabled";
inline constexpr std::string_view SCALE = "scale";
inline constexpr std::string_view ASSUMPTIONS = "assumptions";
inline constexpr std::string_view CANDIDATE_ASSUMPTIONS = "candidate_assumptions";
inline constexpr std::string_view PHYSICAL_CLIENT = "physical-client";
}  // namespace meta

// Metadata form of a Rect: its four numbers (left, top, width, height), the
// form the prepared pool's cache stores.
nlohmann::json rect_metadata(const Rect& rect);
// The rectangle of that form, or nothing when the value is not four finite
// numbers making a valid Rect.
std::optional<Rect> rect_from_metadata(const nlohmann::json& value);
// The (left, top, right, bottom) form that bounds-valued metadata uses.
nlohmann::json bounds_metadata(const Rect& rect);

// The record of one role. Immutable; metadata is plain data (null, booleans,
// finite numbers, text, arrays and objects of these) so it survives the pool
// cache's JSON round trip. A typed record (a dungeon-side record) also carries
// its role; the pool compiler recomputes `enabled` for those.
class RoleGeometry {
public:
    // Throws std::invalid_argument for metadata that is not plain data: that is
    // a fault of the calculator, not of the canvas.
    RoleGeometry(Rect rect, std::optional<Rect> ocr_rect, bool visible, bool enabled);
    RoleGeometry(Rect rect, std::optional<Rect> ocr_rect, bool visible, bool enabled, nlohmann::json metadata);

    const Rect& rect() const { return rect_; }
    const std::optional<Rect>& ocr_rect() const { return ocr_rect_; }
    bool visible() const { return visible_; }
    bool enabled() const { return enabled_; }
    const nlohmann::json& metadata() const { return *metadata_; }
    // The same object, for a holder that keeps it without copying it.
    const std::shared_ptr<const nlohmann::json>& shared_metadata() const { return metadata_; }
    // The role a typed record carries; nothing for a plain record.
    const std::optional<std::string>& carried_role() const { return carried_role_; }

    // A copy with the metadata replaced (checked like the original).
    RoleGeometry with_metadata(nlohmann::json metadata) const;
    // This record with the members of `members` (an object) set in its
    // metadata, checked like the original's. The metadata is changed where
    // it is when no other record shares it, else copied first.
    RoleGeometry with_members(nlohmann::json members) &&;

    bool operator==(const RoleGeometry& other) const;

protected:
    RoleGeometry(std::string role, Rect rect, std::optional<Rect> ocr_rect, bool visible, bool enabled,
                 nlohmann::json metadata);

private:
    Rect rect_;
    std::optional<Rect> ocr_rect_;
    bool visible_;
    bool enabled_;
    std::shared_ptr<const nlohmann::json> metadata_;
    std::optional<std::string> carried_role_;
};

// Role name to record, in production order; a role is unique in one variant.
class RoleGeometries {
public:
    using Row = std::pair<std::string, RoleGeometry>;

    // LayoutError for an empty role name or one given twice.
    void add(std::string role, RoleGeometry geometry);
    // The same, also refusing a role `beside` has: rows kept apart from the
    // rows they are derived from, as if added after them.
    void add(std::string role, RoleGeometry geometry, const RoleGeometries& beside);
    const RoleGeometry* find(std::string_view role) const;
    const RoleGeometry& at(std::string_view role) const;
    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    std::vector<Row>::const_iterator begin() const { return rows_.begin(); }
    std::vector<Row>::const_iterator end() const { return rows_.end(); }
    bool operator==(const RoleGeometries&) const = default;
    // The rows, moved out in production order; the object is left empty.
    std::vector<Row> take_rows() && {
        std::vector<Row> rows;
        rows.swap(rows_);
        return rows;
    }

private:
    std::vector<Row> rows_;
};

// The common record rule. `ocr_rect` is `rect` clipped to the clip parent
// (the safe rectangle unless given); the role is visible when any of it is
// inside and enabled only when it is an actuator lying wholly inside. The
// metadata gains actuator, observation_only, fully_visible, coordinate_space,
// source_live_verified, runtime_click_approved, scale and normalized_roi.
RoleGeometry common_record(const CanvasContext& context, const Rect& rect, bool actuator,
                           const nlohmann::json& metadata, const std::optional<Rect>& clip_parent = std::nullopt);

// The pool cache's form of a variant's rows and back again.
nlohmann::json role_geometries_json(const RoleGeometries& rows);
RoleGeometries role_geometries_from_json(const nlohmann::json& rows);

// One prepared scene variant: its rows, or the reason it is unavailable.
struct VariantOutcome {
    std::optional<RoleGeometries> rows;
    std::string unavailable_reason;
    bool available() const { return rows.has_value(); }
};

// Runs one calculator for one variant under the failure contract: a
// LayoutError (or a kind of it) becomes an unavailable variant with its
// message; every other failure passes on and stops the preparation.
VariantOutcome calculate_variant(const std::function<RoleGeometries()>& produce);

}  // namespace mini_torvek
