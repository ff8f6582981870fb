#pragma once
// What Unity's Canvas and CanvasRenderer getters would answer for the game's
// uGUI objects (render mode, sorting order, render order, cull state,
// absolute depth), which canvas owns a RectTransform, and where a rectangle
// on a screen-space overlay canvas lies in physical client pixels. Each
// answer comes from the native data the pinned getter reads, after proving
// that the getter and every internal routine whose layout the rule follows
// are unchanged in the running UnityPlayer.dll. No getter is called.
//
// States that settle by themselves raise MapReadPending; changed code and
// impossible values are MemoryValueError.
//
// Threads: the thread that owns the NativeUnityUI and its session.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class NativeUnityUI;

// The scalar of one of the five getters (CanvasRenderer get_cull and
// get_absoluteDepth; Canvas get_renderMode, get_renderOrder and
// get_sortingOrder).
std::int64_t read_scalar(NativeUnityUI& ui, std::uint64_t managed, const std::string& owner, const std::string& method);

// The native pointer of the nearest of the given canvases (and their parent
// canvases) that is an ancestor of the transform.
std::uint64_t canvas_for_transform(NativeUnityUI& ui, std::uint64_t managed_transform,
                                   const std::vector<std::uint64_t>& managed_canvases);

// The world rectangle with its client rectangle on an overlay canvas.
// `canvas` is a managed canvas, or a native canvas pointer with
// `native_canvas`; `viewport` is the client width and height in pixels.
nlohmann::json overlay_rect(NativeUnityUI& ui, std::uint64_t managed_rect, std::uint64_t canvas,
                            const std::array<std::int64_t, 2>& viewport, bool allow_clipped, bool native_canvas);

// The canvas, then its parent canvases up to the root.
std::vector<std::uint64_t> parent_canvases(NativeUnityUI& ui, std::uint64_t native_canvas);
// The render mode of a native canvas: 0 overlay, 1 camera, 2 world.
std::int32_t canvas_render_mode(NativeUnityUI& ui, std::uint64_t native_canvas);
// The object the game's instance-id cache holds for `id`, or absent.
std::optional<std::uint64_t> cached_object(NativeUnityUI& ui, std::int32_t id);
// The 32-bit integer hash the instance-id cache buckets by.
std::uint32_t instance_id_hash(std::uint32_t id);

}  // namespace mini_torvek
