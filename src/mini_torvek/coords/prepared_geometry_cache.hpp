#pragma once
// The prepared-coordinate cache: one gzip-compressed canonical JSON document
// per screen profile, under a calculation version that names everything a
// pool was computed from (calculator code, compiler revision, rule pack,
// execution rules, shipped resource files, the main-menu schedule state).
// It stores inert geometry only, never a window, reference, guard or
// generation; the runtime measures the window again after a load and builds
// fresh targets from it.
//
// Every failure is a miss: `activate_version`, `load` and `save` catch it and
// name its kind in `error()` ("ValueError", "OSError", "EOFError",
// "DecompressionError", "CalculationVersionMismatch", ...). A document that is
// damaged, truncated or of another identity stays on disk; only documents
// recognised as this cache's, of another version, are removed.
//
// Threads: one cache object belongs to one preparation on one thread. Writes
// replace their target in one rename, so a reader never sees half a file.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"

namespace mini_torvek {

class RulePack;
class RuleSnapshot;

inline constexpr std::string_view CALCULATOR_REVISION =
    "client-relative-versioned-json-plan-20261012-map27-nightmare-responsive-travel";
inline constexpr std::size_t PREPARED_CACHE_MAX_BYTES = 268'435'456;
inline constexpr std::size_t PREPARED_CACHE_VERSION_MAX_BYTES = 16'384;
inline constexpr std::size_t PREPARED_CACHE_MAX_DEPTH = 80;
inline constexpr int PREPARED_CACHE_SCHEMA = 3;
inline constexpr const char* PREPARED_CACHE_FOLDER = "prepared-coordinates";

// The error kind names the preparation status shows.
inline constexpr std::string_view CACHE_VALUE_ERROR = "ValueError";
inline constexpr std::string_view CACHE_OS_ERROR = "OSError";
inline constexpr std::string_view CACHE_EOF_ERROR = "EOFError";
inline constexpr std::string_view CACHE_DECOMPRESSION_ERROR = "DecompressionError";
inline constexpr std::string_view CACHE_VERSION_MISMATCH = "CalculationVersionMismatch";

// The kind name of a failure (an OS error, a value error, a decoding error,
// ...), for the cache report. Call inside a catch block.
std::string_view cache_error_kind(const std::exception& error);

// Compact canonical JSON with non-ASCII characters unescaped; a Rect-free
// JSON value. The form of every cache file and digest.
std::string cache_canonical(const nlohmann::json& value);

// gzip member of level 1 with modification time 0 (equal input, equal bytes).
std::string gzip_compress(std::string_view data);
// The member's content; at most `limit` bytes are produced (more is a value
// error). A truncated member is an EOF error, a damaged one a decompression
// error (see cache_error_kind).
std::string gzip_decompress(std::string_view data, std::size_t limit);

// The build's code digest of one calculator component: 64 hex digits, ""
// for a component without code, absent for an unknown name.
using ComponentDigests = std::map<std::string, std::string, std::less<>>;
const ComponentDigests& calculator_component_digests();
// The fingerprint over the named components (each in the table) and every
// table entry starting with `source_`, `fixed_` or `ui_rule_`. Value error
// "calculator module fingerprint unavailable: <name>" for a missing name,
// "bundled calculator fingerprint unavailable: <name>" for one without code.
std::string calculator_fingerprint(const ComponentDigests& table);
std::string calculator_fingerprint();

// The calculation version of a pool: {id, calculator_revision,
// prepared_revision, rule_pack_revision, execution_revision}. Reads the
// resource files of `documents`' folder and the main-menu schedule at the
// clock's time.
nlohmann::json calculation_version(const RulePack& pack, const RuleSnapshot& rules, const RuleDocuments& documents,
                                   base::Clock& clock = base::system_clock());
// The 64-hex identity of one screen profile under a version.
std::string cache_identity(const CanvasContext& context, const nlohmann::json& version);
// True for a mapping of exactly the five fields, each non-empty text, with a
// 64-hex `id`.
bool valid_calculation_version(const nlohmann::json& version);

// The plan document of a pool and back (the load checks included; a value
// error with the check's text).
nlohmann::json cache_plan_document(const PreparedRouteGeometry& pool);
PreparedRouteGeometry pool_from_cache_plan(const nlohmann::json& plan);
// The same, taking the document's values instead of copying them.
PreparedRouteGeometry pool_from_cache_plan(nlohmann::json&& plan);

class PreparedGeometryCache {
public:
    // The folder is created (link-checked) on first use.
    explicit PreparedGeometryCache(std::filesystem::path folder);
    // `prepared-coordinates` in the runtime section of the data root.
    static std::filesystem::path default_folder();

    const std::filesystem::path& folder() const { return folder_; }
    const std::string& error() const { return error_; }
    // The activated version, or null.
    const nlohmann::json* version() const { return version_.get(); }
    bool version_changed() const { return version_changed_; }
    int discarded_count() const { return discarded_count_; }

    bool activate_version(const nlohmann::json& version);
    std::optional<PreparedRouteGeometry> load(const std::string& identity);
    bool save(const std::string& identity, const PreparedRouteGeometry& pool);

private:
    std::filesystem::path owned_folder();
    void discard(const std::filesystem::path& file);
    std::shared_ptr<const nlohmann::json> previous_version();

    std::filesystem::path folder_;
    std::string error_;
    std::shared_ptr<const nlohmann::json> version_;
    bool version_changed_ = false;
    int discarded_count_ = 0;
};

}  // namespace mini_torvek
