#pragma once
// The settled detail card of a gathering node: its height follows its texts,
// so it is computed from the client's own text styles, glyph advances and
// layout constants, repeating the client's single-precision arithmetic at
// the points where the client rounds. The travel link and the observation
// regions of the card are placed from it without looking at the screen.
//
// Rule file: ui-rules/source-gather-detail.json, read once per process and
// kept (`source_rules`). A rule file without one of the keys read here, or a
// text with a character that has no advance, is an installation fault and
// fails with std::runtime_error, never with LayoutError, so a preparation
// that needs the card stops instead of losing one variant.
//
// Threads: a loaded source is immutable apart from its card-height memo,
// which has its own lock; any thread may use it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/single_precision.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// Card height and its parts, in UI units.
struct GatherDetailLayout {
    double height = 0;
    std::int64_t description_lines = 0;
    double explain_height = 0;
    double name_height = 0;
    double requirement_height = 0;
    std::shared_ptr<const nlohmann::json> sheet_id;  // the node's sheet id as the file gives it
};

// The card rectangle in physical pixels and its placement metadata.
struct GatherDetailParent {
    Rect card;
    std::shared_ptr<const nlohmann::json> metadata;
};

class GatherDetailSource {
public:
    // Reads and checks the rule file (std::runtime_error for a missing file
    // or key, base::JsonError for a malformed document).
    static std::shared_ptr<const GatherDetailSource> load(const std::filesystem::path& path);

    ~GatherDetailSource();
    GatherDetailSource(const GatherDetailSource&) = delete;
    GatherDetailSource& operator=(const GatherDetailSource&) = delete;

    const std::string& revision() const;
    // The parsed document.
    const nlohmann::json& document() const;

    // LayoutError "gather detail source row unavailable: <node>" for a node
    // the file has no row for. Remembered per node, up to 128 nodes.
    GatherDetailLayout detail_layout(std::string_view node_id) const;
    // The settled card of the node on the given safe area (default: the
    // canvas safe rectangle).
    GatherDetailParent prepared_parent(const CanvasContext& context, std::string_view node_id,
                                       const std::optional<Rect>& safe_area = std::nullopt) const;

private:
    struct Impl;
    explicit GatherDetailSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class RuleDocuments;

// The documents' `ui-rules/source-gather-detail.json`, loaded on first use
// and kept for the process (one per folder).
std::shared_ptr<const GatherDetailSource> gather_detail_source(const RuleDocuments& rules);

}  // namespace mini_torvek
