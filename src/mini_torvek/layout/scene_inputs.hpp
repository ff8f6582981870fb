#pragma once
// The explicit inputs of one scene variant. A calculator takes out each input
// it reads; whatever is left afterwards was meant for no one, and the
// dispatcher that called the calculator refuses it, so a misspelt or
// misplaced input can never be ignored silently.
//
// Values are plain JSON; a rectangle input is the four numbers (left, top,
// width, height) of a Rect in physical client pixels.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

class SceneInputs {
public:
    SceneInputs();
    // LayoutError when `values` is not an object.
    explicit SceneInputs(const nlohmann::json& values);
    SceneInputs(const SceneInputs& other);
    SceneInputs& operator=(const SceneInputs& other);
    SceneInputs(SceneInputs&&) noexcept;
    SceneInputs& operator=(SceneInputs&&) noexcept;
    ~SceneInputs();

    SceneInputs& set(const std::string& name, const nlohmann::json& value);
    SceneInputs& set(const std::string& name, const Rect& rect);

    bool contains(std::string_view name) const;
    // Removes the input and returns its value; nothing when it is absent or
    // null (a null input asks for the calculator's default, like an absent one).
    std::optional<nlohmann::json> take(std::string_view name);
    // The names nobody took, sorted.
    std::vector<std::string> remaining() const;

private:
    std::unique_ptr<nlohmann::json> values_;
};

// The Rect that four finite numbers (left, top, width, height) make, or
// nothing for any other value.
std::optional<Rect> rect_input(const nlohmann::json& value);

// Assumption notes collected while a scene is laid out; each row keeps the
// notes collected up to its own step.
using Notes = std::vector<std::string>;

// A boolean input: absent gives `fallback` and the note `note_prefix` + name
// + "=True" or "=False"; anything but a boolean is a LayoutError
// "<name> must be boolean".
bool take_flag(SceneInputs& inputs, std::string_view name, bool fallback, Notes& notes, std::string_view note_prefix);

// A finite number of at least zero (never a boolean), or nothing when absent;
// anything else is a LayoutError of the name followed by `refusal_suffix`.
std::optional<double> take_nonnegative(SceneInputs& inputs, std::string_view name, std::string_view refusal_suffix);

// True when `value` is a finite number of at least zero and not a boolean.
bool is_nonnegative_number(const nlohmann::json& value);

}  // namespace mini_torvek
