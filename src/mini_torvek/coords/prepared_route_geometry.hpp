#pragma once
// The prepared route pool: for one resolved game canvas, every variant of
// every screen (scene) that automation may click, scroll or read, compiled
// ahead of time by the screen calculators. At run time a caller names a
// scene and that scene's current state parameters (its selector); the pool
// normalises the selector, finds the one compiled variant (a bundle) and
// hands back its role -> prepared record mapping. A lookup is a pure table
// access: a variant that was never compiled, or that was recorded as
// impossible on this canvas, fails, and nothing is calculated, observed or
// read in its place.
//
// A record's `enabled` comes from geometry alone (visibility, full
// visibility, the calculator's actuator flags); whether the screen really
// shows that state and who owns the input is checked by the runtime.
//
// Threads: a PreparedRouteGeometry is immutable and shared by every thread
// without locks. A RouteCompiler belongs to the one thread that prepares a
// pool and is dropped afterwards.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/source_life_routes.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

class Catalog;
class RulePack;
class RuleSnapshot;
struct ResultLayoutRules;
class DungeonOcrCrops;

// Written into every prepared record; part of the pool cache's version.
inline constexpr std::string_view PREPARED_ROUTE_REVISION = "prepared-route-geometry-24-facility-slot-level-20260929";

// A normalised selector: the scene (with its alias resolved) and the key's
// JSON text, [scene, [[name, atom], ...]] with the pairs in ascending name
// order, compact, non-ASCII as UTF-8 and every number as a float (0.0, 30.0,
// 1e-07). Two selectors reach the same variant exactly when their texts are
// equal.
struct SelectorKey {
    std::string scene;
    std::string text;
    bool operator==(const SelectorKey&) const = default;
};

// The bundle id of a key: scene + ":" + the first 24 hex digits of the
// SHA-256 of the key's text.
std::string bundle_name(const SelectorKey& key);

// The metadata object of a prepared record. A freshly compiled record owns
// its object; a record loaded from the prepared-pool cache names its values
// in the table the whole loaded pool shares and builds its object the first
// time it is asked for (from any thread), so a warm start does not copy the
// tens of megabytes of values that most records are never asked for. A
// compiled record keeps its source geometry's object and the members the
// compiler adds, and builds the whole the same way: a cold compile makes
// thousands of records, most of them never asked for.
class PreparedMetadata {
public:
    explicit PreparedMetadata(nlohmann::json value);
    // The members of `base` (an object, or nothing) overlaid with those of
    // `added` (an object), whose members win.
    PreparedMetadata(std::shared_ptr<const nlohmann::json> base, nlohmann::json added);
    // The members the compiler adds to every record, kept as typed values
    // until a caller asks for them (see standard_records).
    struct Additions;
    PreparedMetadata(std::shared_ptr<const nlohmann::json> base, std::unique_ptr<const Additions> additions);
    // The same, with the members of `layers` (objects, later ones winning)
    // laid over `base` first: a compiler passes the parts many variants share
    // as one object each instead of a copy per record.
    using Layers = std::vector<std::shared_ptr<const nlohmann::json>>;
    PreparedMetadata(std::shared_ptr<const nlohmann::json> base, Layers layers, std::unique_ptr<const Additions> additions);
    // Entries `first` .. `first + count` of `entries` index `table`, an array
    // of [name, value] pairs, with no name twice (the loader checks both). The
    // caller keeps both alive for as long as this object: the loader puts them
    // and every record's metadata in one block the records share.
    PreparedMetadata(const nlohmann::json& table, const std::vector<std::uint32_t>& entries, std::size_t first,
                     std::size_t count);
    ~PreparedMetadata();
    PreparedMetadata(const PreparedMetadata&) = delete;
    PreparedMetadata& operator=(const PreparedMetadata&) = delete;

    const nlohmann::json& value() const;
    // Calls `visit` for each member of value() in name order, without
    // building it; false, visiting nothing, when value() is no object.
    bool for_each_member(const std::function<void(const std::string&, const nlohmann::json&)>& visit) const;

    // One member of value() as a writer meets it, without value() being
    // built: its name and value, whether the value is held by this object
    // (the same JSON object for as long as this one lives) or is made for
    // this call only (in `scratch`), and whether other records hold the same
    // object too.
    struct Member {
        const std::string* name;
        const nlohmann::json* value;
        bool held;
        bool shared;
    };
    // The members in name order into `out` (cleared first); `scratch` holds
    // the values made for the call. False, adding nothing, when value() is no
    // object.
    bool members(std::vector<Member>& out, nlohmann::json& scratch) const;

private:
    // The overlay's own members: given, or built once from additions_.
    const nlohmann::json* added() const;
    // The members additions_ stands for, as JSON.
    nlohmann::json additions_json() const;
    // The same as members in name order, their values of their own in
    // `scratch`.
    void additions_members(std::vector<Member>& out, nlohmann::json& scratch) const;

    mutable std::once_flag built_;
    mutable std::unique_ptr<nlohmann::json> value_;
    std::shared_ptr<const nlohmann::json> base_;  // with added_ or additions_: the overlay form
    mutable std::once_flag added_built_;
    mutable std::unique_ptr<const nlohmann::json> added_;
    std::unique_ptr<const Additions> additions_;
    Layers layers_;  // with additions_: laid over base_ before the additions
    const nlohmann::json* table_ = nullptr;
    const std::vector<std::uint32_t>* entries_ = nullptr;
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

// The metadata of a pool's records as the prepared-pool cache writes it:
// each distinct (name, value) once, as the compact canonical JSON text (non-
// ASCII unescaped) of the pair [name, value], in order of first use. Values
// are the same only when their texts are, so 1, 1.0 and true stay apart;
// they are told apart by value, and only a value met for the first time is
// written as text. A value object met again (records share their layers) is
// found by its address.
class MetadataTable {
public:
    MetadataTable();
    ~MetadataTable();
    MetadataTable(const MetadataTable&) = delete;
    MetadataTable& operator=(const MetadataTable&) = delete;

    // Appends the table indices of the members of `metadata`, in name order;
    // false, adding nothing, when its value is no object. `metadata` must
    // stay alive as long as this table.
    bool add(const PreparedMetadata& metadata, std::vector<std::uint32_t>& indices);
    const std::vector<std::string>& entries() const { return entries_; }

private:
    struct Held;

    std::vector<std::string> entries_;
    std::unique_ptr<Held> held_;
    std::vector<PreparedMetadata::Member> members_;
    std::unique_ptr<nlohmann::json> scratch_;
    std::string text_;
};

// One role of a compiled variant. `click_rect` is the only area an input may
// be placed in; absent when the record is not visible, not enabled or too
// small.
class PreparedRecord {
public:
    PreparedRecord(Rect rect, std::optional<Rect> click_rect, std::optional<Rect> ocr_rect, bool visible, bool enabled,
                   nlohmann::json metadata);
    PreparedRecord(Rect rect, std::optional<Rect> click_rect, std::optional<Rect> ocr_rect, bool visible, bool enabled,
                   std::shared_ptr<const PreparedMetadata> metadata);

    const Rect& rect() const { return rect_; }
    const std::optional<Rect>& click_rect() const { return click_rect_; }
    const std::optional<Rect>& ocr_rect() const { return ocr_rect_; }
    bool visible() const { return visible_; }
    bool enabled() const { return enabled_; }
    const nlohmann::json& metadata() const { return metadata_->value(); }
    const PreparedMetadata& metadata_source() const { return *metadata_; }

    bool operator==(const PreparedRecord& other) const;

private:
    Rect rect_;
    std::optional<Rect> click_rect_;
    std::optional<Rect> ocr_rect_;
    bool visible_;
    bool enabled_;
    std::shared_ptr<const PreparedMetadata> metadata_;
};

// Role -> record, in the order the calculator produced the roles.
using PreparedBundle = std::vector<std::pair<std::string, PreparedRecord>>;
using PreparedBundlePtr = std::shared_ptr<const PreparedBundle>;
const PreparedRecord* find_prepared_role(const PreparedBundle& bundle, std::string_view role);

// What selectors are normalised against: the declared scenes with their
// defaults and constants (JSON objects keyed by scene; a scene is registered
// exactly when it has a defaults entry), the catalog orders, and the
// orientation of the canvas ("landscape" or "portrait").
struct SelectorTables {
    std::shared_ptr<const nlohmann::json> defaults;   // scene -> {parameter -> default}
    std::shared_ptr<const nlohmann::json> constants;  // scene -> {parameter -> fixed value}
    std::map<std::string, std::vector<std::string>, std::less<>> recipes;  // facility -> its recipe ids
    std::map<std::string, std::vector<std::string>, std::less<>> gather;   // category -> its node ids
    std::string orientation;
};

// Selector normalisation. Every refusal is a LayoutError with its fixed
// message ("unregistered prepared scene: <scene>", "unregistered prepared
// selector: <sorted names>", ...). Current-state flags and descriptive
// parameters are checked and dropped; constants may be repeated, not
// changed; omitted parameters take their defaults.
SelectorKey normalise_selector(const SelectorTables& tables, std::string_view scene, const nlohmann::json& state);

// The central click area of a control: nothing when either side is 2 px or
// less; else the rectangle inset on each axis by the execution rule
// `coordinates.click_inset_fraction` (default 0.25, so the central half of
// each axis). LayoutError "button click inset must be in [0,.5)" for an
// inset outside that range.
std::optional<Rect> central_click_rect(const RuleSnapshot& rules, const Rect& rect);

// One row of a calculator as the compiler receives it. `visible_rect` is set
// for rows of the life scene resolver (a visible one is replaced by its
// visible part); a dungeon-side record carries its role
// (`geometry.carried_role()`), and its `enabled` is recomputed.
// `layers` are objects whose members the record's metadata takes over the
// geometry's own (later layers winning); the enrichers see the geometry alone.
struct SourceRow {
    std::string role;
    RoleGeometry geometry;
    std::optional<Rect> visible_rect;
    bool life = false;
    PreparedMetadata::Layers layers{};
};
using SourceRows = std::vector<SourceRow>;
SourceRows source_rows(const RoleGeometries& rows);
SourceRows source_rows(RoleGeometries&& rows);
SourceRows source_rows(const LifeRouteGeometries& rows);

// Normalises calculator rows into prepared records for the bundle `bundle_id`.
// With a canvas, every reading rectangle also gets its `normalized_roi`
// (a reading rectangle outside the client is the viewport's LayoutError).
PreparedBundle standard_records(const RuleSnapshot& rules, const SourceRows& rows, std::string_view bundle_id, const CanvasContext* context);
// The same, taking the rows' names and layers over.
PreparedBundle standard_records(const RuleSnapshot& rules, SourceRows&& rows, std::string_view bundle_id, const CanvasContext* context);

// The compiled pool. Immutable.
class PreparedRouteGeometry {
public:
    struct Parts {
        std::vector<std::pair<std::string, PreparedBundlePtr>> bundles;  // in compilation order
        std::vector<std::pair<std::string, std::string>> unavailable;     // id -> reason
        std::vector<std::pair<std::string, std::string>> index;           // key text -> id
        SelectorTables tables;
    };
    explicit PreparedRouteGeometry(Parts parts);

    const std::vector<std::pair<std::string, PreparedBundlePtr>>& bundles() const { return parts_.bundles; }
    const std::vector<std::pair<std::string, std::string>>& unavailable() const { return parts_.unavailable; }
    const std::vector<std::pair<std::string, std::string>>& index() const { return parts_.index; }
    const SelectorTables& tables() const { return parts_.tables; }
    const std::string& orientation() const { return parts_.tables.orientation; }

    // The bundle of an id, or null when it is not compiled.
    PreparedBundlePtr find_bundle(std::string_view id) const;
    // The reason an id is unavailable, or null.
    const std::string* unavailable_reason(std::string_view id) const;

    // LayoutError "variant was not prepared for <scene as named>" for a key
    // that was never compiled; selector refusals pass through.
    std::string bundle_id(std::string_view scene, const nlohmann::json& state) const;
    // Also LayoutError "prepared variant unavailable: <reason>".
    const PreparedBundle& bundle(std::string_view scene, const nlohmann::json& state) const;

private:
    // key text -> where its variant is, so a lookup is one hash access.
    struct Located {
        const std::string* id;
        const PreparedBundle* bundle;  // null when unavailable
        const std::string* reason;     // null when compiled
    };
    // Where the variant of a selector is; LayoutError "variant was not
    // prepared for <scene>" when its key was never compiled. Callers ask for
    // the same few selectors over and over, so each thread remembers the
    // selectors it last resolved (a bounded table of its own, no locks) and
    // normalises only a selector it has not met.
    const Located& locate(std::string_view scene, const nlohmann::json& state) const;

    // A number no other pool object has had in this process: what a thread's
    // remembered selectors are filed under. A copy or a move gives both sides
    // a new number, so nothing remembered for one object answers for another.
    class Identity {
    public:
        Identity();
        Identity(const Identity&);
        Identity(Identity&& other) noexcept;
        Identity& operator=(const Identity&);
        Identity& operator=(Identity&& other) noexcept;
        std::uint64_t value() const { return value_; }

    private:
        std::uint64_t value_;
    };

    Parts parts_;
    std::unordered_map<std::string, std::size_t> bundle_at_;        // id -> position in bundles
    std::unordered_map<std::string, std::size_t> unavailable_at_;   // id -> position in unavailable
    std::unordered_map<std::string, Located> at_key_;
    Identity identity_;
};

using PreparedRouteGeometryPtr = std::shared_ptr<const PreparedRouteGeometry>;

// The builder of one compilation (a whole pool, one route-boundary state or
// one repair scene). Reads the processing and gathering catalogs when made.
class RouteCompiler {
public:
    // `rule_snapshot` is the execution rule set being compiled (its values are
    // those of `documents`); the fixed tables read their geometry, routes and
    // remaps from it. It must outlive the compiler.
    RouteCompiler(const CanvasContext& context, const RuleSnapshot& rule_snapshot, RuleDocuments documents,
                  const RulePack& processing_rules, const Catalog& catalog);
    ~RouteCompiler();
    RouteCompiler(const RouteCompiler&) = delete;
    RouteCompiler& operator=(const RouteCompiler&) = delete;

    const CanvasContext& context() const { return context_; }
    // What the calculators of this compilation read besides their inputs.
    const RuleDocuments& documents() const { return documents_; }
    const RuleSnapshot& rule_snapshot() const { return rule_snapshot_; }
    const RulePack& rules() const { return rules_; }
    const Catalog& catalog() const { return catalog_; }
    const ResultLayoutRules* result_rules() const { return result_rules_.get(); }
    void set_result_rules(const ResultLayoutRules& rules);

    struct RecipeRow {
        std::string id;
        std::string group;
    };
    const std::vector<std::string>& facilities() const { return facilities_; }
    const std::vector<RecipeRow>& recipe_rows() const { return recipe_rows_; }
    const std::vector<std::string>& recipes_of(std::string_view facility) const;
    // Gathering categories in catalog order, each with its node ids.
    const std::vector<std::pair<std::string, std::vector<std::string>>>& gather() const { return gather_; }

    // Registers a scene; a later declaration replaces an earlier one.
    void declare(const std::string& scene, const nlohmann::json& defaults, const nlohmann::json& constants);
    void declare(const std::string& scene);
    SelectorKey plan_selector(std::string_view scene, const nlohmann::json& state) const;

    // Adds one variant. A key met before calculates nothing: the earlier
    // bundle comes back (null when that variant was unavailable). The rows
    // pass through the OCR enrichers and are normalised; a LayoutError on
    // the way records the variant as unavailable with its text and returns
    // null; any other failure passes on and aborts the compilation.
    PreparedBundlePtr add(std::string_view scene, const nlohmann::json& state, const std::function<SourceRows()>& produce);

    // Variants whose rows come from the life scene resolver and from the
    // dungeon calculators (`module` taken out of the state).
    PreparedBundlePtr life(std::string_view scene, const nlohmann::json& state);
    PreparedBundlePtr dungeon(std::string_view scene, const nlohmann::json& state, bool scroll);

    // Whether the key of this selector was attempted.
    bool attempted(std::string_view scene, const nlohmann::json& state) const;

    // The measured processing table (`processing.fixed`, one variant per
    // recipe), declared only on a PC 70 fixed 16:9 canvas.
    void compile_fixed_processing();

    PreparedRouteGeometry plan() const;
    // The same, with the compiled parts moved into the pool instead of
    // copied: the end of a compilation. The compiler is left empty and may
    // only be dropped.
    PreparedRouteGeometry take_plan();

private:
    const CanvasContext& context_;
    const RuleSnapshot& rule_snapshot_;
    const RuleDocuments documents_;
    const RulePack& rules_;
    const Catalog& catalog_;
    std::unique_ptr<ResultLayoutRules> result_rules_;
    // The reading crops made so far on this canvas, shared by the variants.
    std::unique_ptr<DungeonOcrCrops> ocr_crops_;
    std::vector<std::string> facilities_;
    std::vector<RecipeRow> recipe_rows_;
    std::vector<std::pair<std::string, std::vector<std::string>>> recipes_;
    std::vector<std::pair<std::string, std::vector<std::string>>> gather_;
    std::shared_ptr<nlohmann::json> defaults_;
    std::shared_ptr<nlohmann::json> constants_;
    std::vector<std::pair<std::string, PreparedBundlePtr>> bundles_;
    std::vector<std::pair<std::string, std::string>> unavailable_;
    std::vector<std::pair<std::string, std::string>> index_;
    std::unordered_map<std::string, std::string> id_of_key_;
    std::unordered_map<std::string, std::size_t> bundle_at_;
    SelectorTables tables_;  // shares defaults_ and constants_, so declarations show at once
};

// Goddess scroll plans: rebuilds the host row of `goddess.list` or
// `goddess.entry` with `prepared_scroll_plan` (target -> ready, wheel_delta,
// next_offset, reason). Rows without a host stay as they are.
RoleGeometries goddess_scroll_plans(const CanvasContext& context, std::string_view scene, const nlohmann::json& state,
                                    const RoleGeometries& rows);

// Declares scene `hunt.entry` and adds every variant: goals 1..3, lines
// goals..3 x goals, both party settings and every scroll state of that
// layout. A base layout that cannot be built stops the preparation; a
// LayoutError of one variant makes only that variant unavailable.
void compile_hunt(RouteCompiler& compiler);

// The repair trip's boundary scene (repair.navigator, repair.dialogue or
// repair.shop) for one live state, compiled on its own into a pool that is
// held in memory only. LayoutError "repair source state preparation
// unavailable: ..." for another scene or when the one variant is unavailable.
PreparedRouteGeometry compile_repair_state(const CanvasContext& context, const RuleSnapshot& rules,
                                           const RuleDocuments& documents,
                                           const RulePack& pack, std::string_view scene,
                                           const nlohmann::json& state);

// The whole pool for one canvas, in the fixed compile order. The
// calculators read the given documents; the fixed tables read `rules` (the
// snapshot whose values the documents hold); the catalogs come from the
// shared catalog. A scroll chain that cycles or runs past 4,096
// states, and every failure other than a geometry error, aborts.
PreparedRouteGeometry compile_route_geometry(const CanvasContext& context, const RuleSnapshot& rules,
                                             const RuleDocuments& documents, const RulePack& processing_rules);
PreparedRouteGeometry compile_route_geometry(const CanvasContext& context, const RuleSnapshot& rules,
                                             const RuleDocuments& documents, const RulePack& processing_rules,
                                             const Catalog& catalog);

}  // namespace mini_torvek
