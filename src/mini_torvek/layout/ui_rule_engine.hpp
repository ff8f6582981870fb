#pragma once
// Resolves an authored scene program against a resolved canvas. A scene is a
// small graph of UI elements, each under a parent rectangle, placed by four
// layout expressions or by a Unity RectTransform. The engine orders the
// elements by their dependencies, evaluates them and reports for each one a
// status: an input the caller did not supply shows up as a status naming it,
// never as a default or an older coordinate.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/layout/ui_rule_expression.hpp"

namespace mini_torvek {

inline constexpr std::string_view RESERVED_PARENT = "parent";
inline constexpr std::string_view RESERVED_SCREEN = "screen";
inline constexpr std::string_view RESERVED_SAFE_AREA = "safeArea";
inline constexpr std::size_t MAX_SCENE_ELEMENTS = 4096;

// An ASCII letter followed by ASCII letters, digits and underscores.
bool is_ui_identifier(std::string_view name);

// One JSON literal. Integers and floating numbers are distinct types, so the
// integer 1 never equals 1.0 or true.
using StateLiteral = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;

// The JSON value of a state literal.
nlohmann::json literal_json(const StateLiteral& literal);

// A number as authored: integer or floating, which matters to signatures.
struct AuthoredNumber {
    double value = 1;
    bool integer = true;
    static AuthoredNumber of_integer(std::int64_t v) { return {static_cast<double>(v), true}; }
    static AuthoredNumber of_float(double v) { return {v, false}; }
};

class StateCondition {
public:
    StateCondition(std::string key, StateLiteral equals);

    const std::string& key() const { return key_; }
    const StateLiteral& equals() const { return equals_; }
    // Undecided (nullopt) when the key is absent from `state` (a JSON object).
    std::optional<bool> holds(const nlohmann::json& state) const;

private:
    std::string key_;
    StateLiteral equals_;
};

using Formulae = std::array<std::string, 4>;  // left, top, width, height

struct ElementDesc {
    std::string key;
    std::string parent;
    std::optional<Formulae> formulae;
    std::optional<RectTransform> transform;
    std::vector<StateCondition> when;
    std::optional<std::string> enabled_state;
    AuthoredNumber unit_multiplier;
    std::vector<std::string> clips;
    bool clip_children = false;
    std::optional<std::string> scroll_state;
    std::optional<std::string> role;
};

// One element of a scene program; checked when it is made.
class ElementRule {
public:
    explicit ElementRule(ElementDesc definition);

    const ElementDesc& definition() const { return definition_; }
    const std::string& key() const { return definition_.key; }
    const std::string& parent() const { return definition_.parent; }
    // Rectangle names the formulas use (with `parent` standing for the parent)
    // and bare parameter names, in first-use order.
    const std::vector<std::string>& formula_rectangles() const { return formula_rectangles_; }
    const std::vector<std::string>& formula_parameters() const { return formula_parameters_; }

private:
    ElementDesc definition_;
    std::vector<std::string> formula_rectangles_;
    std::vector<std::string> formula_parameters_;
};

class SceneRule {
public:
    SceneRule(std::string scene_id, std::string revision, std::string provenance, std::string source_sha256,
              std::vector<ElementRule> elements);

    const std::string& scene_id() const { return data_->scene_id; }
    const std::string& revision() const { return data_->revision; }
    const std::string& provenance() const { return data_->provenance; }
    const std::string& source_sha256() const { return data_->source_sha256; }
    const std::vector<ElementRule>& elements() const { return data_->elements; }
    // SHA-256 of the canonical JSON of the whole authored program.
    const std::string& definition_signature() const { return data_->definition_signature; }

private:
    struct Data {
        std::string scene_id, revision, provenance, source_sha256;
        std::vector<ElementRule> elements;
        std::string definition_signature;
    };
    // Immutable and shared, so copies of a large program cost nothing.
    std::shared_ptr<const Data> data_;
};

enum class ElementStatus {
    resolved,
    disabled,
    missing_enabled_state,
    hidden,
    missing_state,
    missing_reference,
    unresolved_dependency,
    cyclic_dependency,
};

std::string_view status_name(ElementStatus status);

struct ElementGeometry {
    std::string key;
    ElementStatus status;
    std::optional<Rect> rect;
    std::optional<double> unit_scale;  // handed to children
    std::vector<Rect> clips;
    std::vector<std::string> missing;  // sorted, without repeats
    bool enabled = false;              // true only for `resolved`
    std::optional<std::string> role;
};

struct SceneCalculation {
    SceneRule scene;
    CanvasContext context;
    std::vector<ElementGeometry> elements;  // in the order they were decided
    std::string input_signature;

    // The element of that key, or null.
    const ElementGeometry* find(std::string_view key) const;
};

// `state` is a JSON object of plain values; `parameters` a JSON object of
// numbers, or null when none are passed; `external_rects` further resolved
// rectangles that elements may use as parents or in formulas.
SceneCalculation calculate_scene(const SceneRule& scene, const CanvasContext& context, const nlohmann::json& state,
                                 const nlohmann::json& parameters, const RectMap& external_rects = {});
SceneCalculation calculate_scene(const SceneRule& scene, const CanvasContext& context, const nlohmann::json& state);

}  // namespace mini_torvek
