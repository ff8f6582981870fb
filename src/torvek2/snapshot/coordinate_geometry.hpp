#pragma once
// The two rectangle forms that meet where observation hands targets to
// input. Every rectangle here is in physical client pixels with the origin
// at the client's top-left: the desktop origin and the display scale are
// never applied here (the input adapter adds the desktop origin once, at
// dispatch). Observation rectangles are left, top, right, bottom; the
// actuator's safe rectangle of an input row is x, y, width, height.
// Conversion never clips: containment is the adapter's check.
//
// Threads: pure functions; any thread.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr std::string_view CLIENT_LTRB = "physical-client-ltrb";
inline constexpr std::string_view CLIENT_XYWH = "physical-client-xywh";

inline constexpr std::string_view MSG_LTRB_NOT_FINITE = "finite physical-client LTRB rectangle required";
inline constexpr std::string_view MSG_LTRB_NOT_POSITIVE = "positive physical-client LTRB rectangle required";
inline constexpr std::string_view MSG_SAFE_RECT_NOT_LTRB = "current context safe rectangle must declare physical-client LTRB";

// [left, top, right, bottom] -> [x, y, width, height]; whole numbers stay
// whole. std::invalid_argument with the messages above.
nlohmann::json ltrb_to_xywh(const nlohmann::json& rect);

// The safe rectangle of a frame record as [x, y, width, height]: its
// `current_context`'s `safe_rect` when that has one, else the frame's own;
// with neither, the whole client from `physical_client_rect` when
// `full_client_fallback` is asked, else null. The source's
// `safe_rect_format` (absent: LTRB) must be CLIENT_LTRB.
nlohmann::json safe_rect_xywh_from_frame(const nlohmann::json& frame, bool full_client_fallback = false);

}  // namespace torvek2
