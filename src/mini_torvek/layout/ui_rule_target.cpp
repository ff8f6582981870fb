#include "mini_torvek/layout/ui_rule_target.hpp"

#include <algorithm>

namespace mini_torvek {
namespace {

bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool sha256_text(const std::string& s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

template <typename T>
bool has_repeats(const std::vector<T>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (std::size_t j = i + 1; j < items.size(); ++j) {
            if (items[i] == items[j]) return true;
        }
    }
    return false;
}

}  // namespace

bool supported_ui_profile(const ReviewedProfile& p) {
    const bool style = p.style == "pc" || p.style == "mobile" || p.style == "auto";
    const bool percent = p.percent == 70 || p.percent == 80 || p.percent == 90 || p.percent == 100;
    const bool orientation = p.orientation == ORIENTATION_LANDSCAPE || p.orientation == ORIENTATION_PORTRAIT;
    return style && percent && orientation && (p.style != "mobile" || p.percent == 100);
}

ReviewedRuleBinding::ReviewedRuleBinding(std::string scene_id, std::string revision, std::string source_sha256,
                                         std::string program_sha256, std::vector<std::string> allowed_roles,
                                         std::vector<ReviewedProfile> allowed_profiles, std::string evidence)
    : scene_id_(std::move(scene_id)),
      revision_(std::move(revision)),
      source_sha256_(std::move(source_sha256)),
      program_sha256_(std::move(program_sha256)),
      allowed_roles_(std::move(allowed_roles)),
      allowed_profiles_(std::move(allowed_profiles)),
      evidence_(std::move(evidence)) {
    if (blank(scene_id_) || blank(revision_) || blank(evidence_)) throw LayoutError("reviewed binding texts required");
    if (!sha256_text(source_sha256_) || !sha256_text(program_sha256_)) {
        throw LayoutError("reviewed binding SHA256 digests required");
    }
    if (allowed_roles_.empty() || has_repeats(allowed_roles_) ||
        std::any_of(allowed_roles_.begin(), allowed_roles_.end(), blank)) {
        throw LayoutError("unique reviewed roles required");
    }
    if (allowed_profiles_.empty() || has_repeats(allowed_profiles_)) throw LayoutError("duplicate reviewed profiles");
    for (const ReviewedProfile& p : allowed_profiles_) {
        if (!supported_ui_profile(p)) throw LayoutError("explicit supported UI profile required");
    }
}

}  // namespace mini_torvek
