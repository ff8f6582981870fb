// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The typed memory session of the game's gathering and fishing detail card:
// the one active DetailCardUIInstance of the client's UI instance table, its
// six state flags, the kind of card it shows and the sheet id of the
// selected gatherable or fishery; and the list of open life-skill panels, so
// that a caller can prove that none is open.
//
// It is the current UI layout session with the life declarations
// (data/arbeit-life-observer/declarations.json) appended to its UI
// declarations. Every value goes through the session's watch list and every
// read ends by reading all of it again: a difference means the UI moved.
// Not-ready and moved conditions are MapReadPending (observe again); a
// changed client layout or declaration is MemoryValueError. Nothing here
// writes game memory or sends input.
//
// Threads: a session belongs to the thread that opened it and serves one
// read (or a few in turn) before it is closed with its scope; the life
// declarations are parsed once per data root and kept.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/ui/ui_layout_observer.hpp"

namespace torvek2 {

inline constexpr std::string_view LIFE_DECLARATIONS_FILE = "data/arbeit-life-observer/declarations.json";
inline constexpr std::string_view LIFE_DETAIL_SOURCE = "current typed UIInstanceService -> DetailCardUIInstance.cardInfo";
inline constexpr std::string_view LIFE_FIELD_SOURCE = "current UIInstanceHandleTable active owned life-panel enumeration";

// The life declarations file below `data_root`: `metadata_sha256` and
// `types` (`name`, `namespace`, `fields` with `name` and `type_index`;
// value types also `flags` and `definition_index`). MemoryValueError
// "life_declarations_invalid" when a required type is missing.
const nlohmann::json& life_declarations(const std::filesystem::path& data_root);

class CurrentLifeSession : public ui_layout_observer::CurrentUILayoutSession {
public:
    using CurrentUILayoutSession::CurrentUILayoutSession;

    // The UI declarations followed by the life declarations; MemoryValueError
    // "Life metadata and current reader revisions differ" when the two were
    // made for different clients. Made on first use and kept.
    const nlohmann::json& declarations() const override;

    // The one active detail card; with `allow_empty` nothing when none is
    // open. MapReadPending "Exact active DetailCardUIInstance count: N"
    // otherwise. Also collects the open life panels (`open_panels`).
    std::optional<std::uint64_t> active_detail(bool allow_empty = false);
    // The card read: flags, kind, sheet id (absent, its reason in `missing`,
    // when it cannot be proven), `settled`, `stable`.
    nlohmann::json current_life_detail();
    // The card read after proving the client's gatherable and fishery
    // tables, with their digest as `table_revision_sha256`.
    nlohmann::json current_life_identity();
    // The open life panels (none proven absent only when the list is empty).
    nlohmann::json current_life_field();

    // The panels the last active_detail found: {type, namespace, pointer}.
    const nlohmann::json& open_panels() const { return panels_; }

private:
    mutable std::optional<nlohmann::json> merged_;
    nlohmann::json panels_ = nlohmann::json::array();
};

}  // namespace torvek2
