#pragma once
// Stored corrections of points and regions: rows of {"from", "to", "size"?}
// that replace an exact point (x, y) or region (x1, y1, x2, y2) by another,
// optionally only for one client size. The execution rules keep two such
// tables (fixed targets and OCR region overrides); the projections of the
// layout apply them. One lookup serves both, so they can never disagree.

#include <cstdint>
#include <optional>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

using ClientPixels = std::optional<std::pair<std::int64_t, std::int64_t>>;

// The `to` of the first row whose `from` equals `target` number for number
// (1 equals 1.0) and whose `size`, when present, equals `size`; the target
// unchanged when nothing matches or the target is neither a point nor a box.
// Rows that are not objects with `from` and `to` are passed over.
nlohmann::json first_correction(const nlohmann::json& rows, const nlohmann::json& target, const ClientPixels& size);

}  // namespace mini_torvek
