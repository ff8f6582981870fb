#pragma once
// The wheel axis of a game collection list: which screen axis one wheel
// notch moves the list's content along, and in which direction. The rules
// come from the pinned axis source (data/r7-scroll-source/axis.json, whose
// digest the build takes from the shipped file): one wheel route per
// (scroll constraint, wheel direction) pair, the axis adapters and their
// position signs. The live part comes from the content's world corners and
// the rotations and scales of its parent transforms.
//
// Nothing here opens a session, calls game code or sends input: the native
// reads run on the caller's open session and native UI reader and join its
// guard list.
//
// Threads: any; the parsed axis source is shared read-only once loaded.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {
class NativeUiSession;
class NativeUnityUI;
}  // namespace mini_torvek

namespace torvek2::collection_scroll_axis {

inline constexpr std::string_view SOURCE_REF = "data/r7-scroll-source/axis.json";
// The SHA-256 of the shipped axis source, taken by the build.
extern const std::string_view SOURCE_HASH;

inline constexpr std::int64_t NOTCH = 120;
inline constexpr double CENTRE_TOLERANCE = 0.0001;
inline constexpr double AXIS_MIN = 0.000001;  // the length an axis must have
inline constexpr double AXIS_SKEW = 0.00001;  // what an axis may lean off its own
inline constexpr int PARENT_LIMIT = 127;
inline constexpr std::int64_t TRANSFORM_INDEX_LIMIT = 100000;

inline constexpr std::string_view MSG_SOURCE_CHANGED = "collection wheel axis source changed";
inline constexpr std::string_view MSG_RECEIVER_SOURCE_CHANGED = "collection wheel receiver source changed";
inline constexpr std::string_view MSG_ROUTE = "current collection compound axis needs its own source route";
inline constexpr std::string_view MSG_BASIS = "current collection native scroll basis unavailable";
inline constexpr std::string_view MSG_ROTATED = "current collection native scroll axes rotated or degenerate";
inline constexpr std::string_view MSG_DIRECTION = "current source scroll direction unavailable";
inline constexpr std::string_view MSG_PARENT_BASIS = "current scroll parent native basis unavailable";
inline constexpr std::string_view MSG_HIERARCHY_OWNER = "current scroll native hierarchy owner changed";
inline constexpr std::string_view MSG_PARENT_ARRAYS = "current scroll native parent arrays unavailable";
inline constexpr std::string_view MSG_NO_PARENT = "current scroll content has no parent rect basis";
inline constexpr std::string_view MSG_PARENT_HIERARCHY = "current scroll parent hierarchy invalid";
inline constexpr std::string_view MSG_PARENT_TRS = "current scroll parent TRS invalid";
inline constexpr std::string_view MSG_PARENT_ROTATED = "current scroll parent axis rotated or degenerate";
inline constexpr std::string_view MSG_TRS_UNSUPPORTED = "Current native UI quaternion/scale unsupported";
inline constexpr std::string_view MSG_PIVOT = "current collection pivot enum invalid";
inline constexpr std::string_view MSG_EXTENT = "current layout element extent invalid";

// The parsed axis source below `data_root`. MemoryValueError
// MSG_SOURCE_CHANGED when the file's bytes are not the pinned ones,
// MSG_RECEIVER_SOURCE_CHANGED when the second source file it names has
// another digest. Loaded once per data root; a failed load is tried again on
// the next call.
const nlohmann::json& axis_source(const std::filesystem::path& data_root);

// A copy of the one wheel route of the source for the pair; MapReadPending
// MSG_ROUTE for none or several.
nlohmann::json source_axis(const std::filesystem::path& data_root, const nlohmann::json& constraint, const nlohmann::json& direction);

// The axis record of a list whose content has the four world corners
// `corners` ([x, y, z] each; corner 1 is the rectangle's (x + width, y) and
// corner 3 its (x, y + height)). `binding` is a collection binding
// (scroll_constraint, scroll_direction, compound, handler, control,
// adapter_type, adapter_position_sign) with `wheel_parent_screen_sign`.
// MapReadPending MSG_BASIS for corners that are not four finite points,
// MSG_ROTATED for content axes that are turned, mirrored off the screen
// plane or of no length.
nlohmann::json projected_axis(const std::filesystem::path& data_root, const nlohmann::json& corners, const nlohmann::json& binding);

// The screen sign of the content's layout y from its four world corners (as
// projected_axis takes them): -1 when corner 3 lies above corner 0 in
// world y (layout y grows up the screen), else +1, so that a layout y
// times this sign grows downward on screen. MapReadPending MSG_BASIS or
// MSG_ROTATED as projected_axis refuses the corners.
int layout_screen_sign(const nlohmann::json& corners);

// The screen direction in which the content moves when its anchored
// position grows on `axis_index`: the axis taken through the rotations and
// scales of every parent of the content transform (the content's own
// transform is left out, as the anchored position lives in its parent's
// space). +1 is right on axis 0 and down on axis 1.
int parent_screen_sign(mini_torvek::NativeUiSession& session, mini_torvek::NativeUnityUI& ui, std::uint64_t managed_content,
                       int axis_index);

// One wheel notch toward `target` (an oriented layout centre) from the
// oriented centres of the visible cards: 120 × wheel_to_screen_sign below
// every visible centre, -120 × that sign above them, nothing within
// CENTRE_TOLERANCE of the visible span. MemoryValueError MSG_DIRECTION for
// a sign other than ±1, no visible centre or a value that is not finite.
std::optional<std::int64_t> scroll_direction(const nlohmann::json& axis, double target, const std::vector<double>& visible);

// ---- the layout's own coordinates ----

// The centre of a laid-out element from its position and size (layout
// units) and the layout rule's pivot [horizontal, vertical], each 0, 1 or 2
// (left, centre, right; top, middle, bottom): pivot (0, 0) puts the centre
// at position + (width / 2, -height / 2), (1, 1) at the position and (2, 2)
// at position + (-width / 2, height / 2). MemoryValueError MSG_PIVOT for
// another pivot; MapReadPending MSG_EXTENT for a value that is not finite or
// a size of 0 or less.
std::array<double, 2> layout_center(const std::array<double, 2>& position, const std::array<double, 2>& size, const nlohmann::json& pivot);

// 1 when the oriented centres never decrease in model order (also for one
// or none), -1 when they never increase, else 0.
int orientation(const std::vector<double>& centres);

}  // namespace torvek2::collection_scroll_axis
