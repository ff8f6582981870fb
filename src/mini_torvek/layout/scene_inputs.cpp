#include "mini_torvek/layout/scene_inputs.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"

namespace mini_torvek {

using nlohmann::json;

SceneInputs::SceneInputs() : values_(std::make_unique<json>(json::object())) {}

SceneInputs::SceneInputs(const json& values) : values_(std::make_unique<json>(values)) {
    if (!values.is_object()) throw LayoutError("scene inputs must be a mapping of named values");
}

SceneInputs::SceneInputs(const SceneInputs& other) : values_(std::make_unique<json>(*other.values_)) {}

SceneInputs& SceneInputs::operator=(const SceneInputs& other) {
    if (this != &other) values_ = std::make_unique<json>(*other.values_);
    return *this;
}

SceneInputs::SceneInputs(SceneInputs&& other) noexcept : values_(std::move(other.values_)) {}

SceneInputs& SceneInputs::operator=(SceneInputs&& other) noexcept {
    values_ = std::move(other.values_);
    return *this;
}

SceneInputs::~SceneInputs() = default;

SceneInputs& SceneInputs::set(const std::string& name, const json& value) {
    if (!values_) values_ = std::make_unique<json>(json::object());
    (*values_)[name] = value;
    return *this;
}

SceneInputs& SceneInputs::set(const std::string& name, const Rect& rect) { return set(name, rect_metadata(rect)); }

bool SceneInputs::contains(std::string_view name) const { return values_ && base::find_member(*values_, name); }

std::optional<json> SceneInputs::take(std::string_view name) {
    if (!values_) return std::nullopt;
    const auto it = values_->find(name);
    if (it == values_->end()) return std::nullopt;
    json value = std::move(*it);
    values_->erase(it);
    if (value.is_null()) return std::nullopt;
    return value;
}

std::vector<std::string> SceneInputs::remaining() const {
    std::vector<std::string> names;
    if (values_) {
        for (const auto& item : values_->items()) names.push_back(item.key());
    }
    return names;  // object keys iterate sorted
}

std::optional<Rect> rect_input(const json& value) {
    if (!value.is_array() || value.size() != 4) return std::nullopt;
    for (const json& v : value) {
        if (!base::is_finite_number(v)) return std::nullopt;
    }
    try {
        return Rect(value[0].get<double>(), value[1].get<double>(), value[2].get<double>(), value[3].get<double>());
    } catch (const LayoutError&) {
        return std::nullopt;
    }
}

bool take_flag(SceneInputs& inputs, std::string_view name, bool fallback, Notes& notes, std::string_view note_prefix) {
    const std::optional<json> value = inputs.take(name);
    if (!value) {
        notes.push_back(std::string(note_prefix) + std::string(name) + (fallback ? "=True" : "=False"));
        return fallback;
    }
    if (!value->is_boolean()) throw LayoutError(std::string(name) + " must be boolean");
    return value->get<bool>();
}

bool is_nonnegative_number(const json& value) { return base::is_finite_number(value) && value.get<double>() >= 0; }

std::optional<double> take_nonnegative(SceneInputs& inputs, std::string_view name, std::string_view refusal_suffix) {
    const std::optional<json> value = inputs.take(name);
    if (!value) return std::nullopt;
    if (!is_nonnegative_number(*value)) throw LayoutError(std::string(name) + std::string(refusal_suffix));
    return value->get<double>();
}

}  // namespace mini_torvek
