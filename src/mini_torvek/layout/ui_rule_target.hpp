#pragma once
// The review record of one rule-pack entry: which scene program was reviewed,
// for which semantic role and for which UI profiles. Checked when it is made.

#include <cstdint>
#include <string>
#include <vector>

#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

struct ReviewedProfile {
    std::string style;        // "pc", "mobile" or "auto"
    std::int64_t percent = 0;  // 70, 80, 90 or 100 (100 for "mobile")
    std::string orientation;  // "landscape" or "portrait"
    bool operator==(const ReviewedProfile&) const = default;
};

// True for a UI profile the program supports.
bool supported_ui_profile(const ReviewedProfile& profile);

class ReviewedRuleBinding {
public:
    // Throws LayoutError.
    ReviewedRuleBinding(std::string scene_id, std::string revision, std::string source_sha256,
                        std::string program_sha256, std::vector<std::string> allowed_roles,
                        std::vector<ReviewedProfile> allowed_profiles, std::string evidence);

    const std::string& scene_id() const { return scene_id_; }
    const std::string& revision() const { return revision_; }
    const std::string& source_sha256() const { return source_sha256_; }
    const std::string& program_sha256() const { return program_sha256_; }
    const std::vector<std::string>& allowed_roles() const { return allowed_roles_; }
    const std::vector<ReviewedProfile>& allowed_profiles() const { return allowed_profiles_; }
    const std::string& evidence() const { return evidence_; }

private:
    std::string scene_id_, revision_, source_sha256_, program_sha256_;
    std::vector<std::string> allowed_roles_;
    std::vector<ReviewedProfile> allowed_profiles_;
    std::string evidence_;
};

}  // namespace mini_torvek
