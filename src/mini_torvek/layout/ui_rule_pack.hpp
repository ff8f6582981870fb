#pragma once
// UI rule packs: a strict, inert JSON file with the game's canvas profiles,
// the global screen padding rules and reviewed scene programs, one per
// semantic UI role. Every load validates the file from scratch, including a
// trial calculation of every scene at both ends of its parameter ranges;
// nothing is cached and nothing falls back to an earlier or built-in pack.
// The checksums detect damaged or partly replaced files, not hostile authors.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/layout/ui_rule_engine.hpp"
#include "mini_torvek/layout/ui_rule_target.hpp"

namespace mini_torvek {

inline constexpr std::size_t MAX_RULE_PACK_BYTES = 1'048'576;

// A valid pack that does not declare the requested role or orientation.
class UnsupportedRuleError : public RulePackError {
public:
    using RulePackError::RulePackError;
};

// How a parameter's value is read: a whole number, or any number (a pack's
// declaration names them "integer" and "number").
enum class ParameterKind { integer, number };

struct ParameterDesc {
    ParameterKind kind = ParameterKind::number;
    double minimum = 0;
    double maximum = 0;
    std::string description;

    // The value when it is a number of this kind inside [minimum, maximum];
    // throws RulePackError otherwise.
    const nlohmann::json& validate(const nlohmann::json& value) const;
};

class RuleEntry {
public:
    struct Parts;
    explicit RuleEntry(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

    const std::string& role() const;
    const std::string& target_key() const;
    const SceneRule& scene() const;
    const ReviewedRuleBinding& binding() const;
    const CanvasProfile& profile() const;
    const std::string& orientation() const;
    const std::vector<StateCondition>& required_state() const;
    const std::map<std::string, ParameterDesc, std::less<>>& parameter_descs() const;
    const nlohmann::json& reviewed_scope() const;

    // The validated parameter values for a scene calculation: the state must
    // establish every required condition and the parameters must be exactly
    // the declared ones, each inside its reviewed range.
    nlohmann::json validate_inputs(const nlohmann::json& state, const nlohmann::json& parameters) const;

private:
    std::shared_ptr<const Parts> parts_;
};

class RulePack {
public:
    struct Parts;
    explicit RulePack(std::shared_ptr<const Parts> parts) : parts_(std::move(parts)) {}

    const std::string& pack_id() const;
    const std::string& revision() const;
    const std::string& content_sha256() const;
    const std::string& file_sha256() const;
    const std::string& source_path() const;
    const nlohmann::json& source_fingerprints() const;
    const std::map<std::string, RuleEntry, std::less<>>& entries() const;
    const std::map<std::string, CanvasProfile, std::less<>>& profiles() const;
    // The padding rules, or null when the pack has none.
    const nlohmann::json* screen_padding() const;

    // UnsupportedRuleError for a role or orientation the pack lacks.
    const RuleEntry& scene_for(std::string_view role) const;
    const CanvasProfile& profile_for(std::string_view orientation) const;

private:
    std::shared_ptr<const Parts> parts_;
};

// ui-rules/active.json of the install folder when an entry of that name
// exists there (a broken link counts), else ui-rules/default.json of the
// resource folder.
std::filesystem::path default_rule_pack_path(const std::filesystem::path& install,
                                             const std::filesystem::path& resources);
RulePack load_rule_pack(const std::filesystem::path& path);
RulePack load_rule_pack_bytes(std::string_view raw, const std::string& source_path);
// SHA-256 of the canonical JSON of the document without `content_sha256`.
std::string pack_content_hash(const nlohmann::json& document);

// For pack authors: the document with every entry's `program_sha256` set to
// its scene's definition signature and `content_sha256` recomputed. A part
// that cannot be read is left as it is; the result still has to load, and the
// load names what is wrong.
nlohmann::json seal_rule_pack(const nlohmann::json& document);
// The pack file's bytes sealed and written as the tool writes them (canonical,
// one-space indent, final line feed). Bytes that are not a pack document fail
// with the loader's message (size, JSON, inert-data limits); the result still
// has to load.
std::string reseal_rule_pack_bytes(std::string_view raw);

}  // namespace mini_torvek
