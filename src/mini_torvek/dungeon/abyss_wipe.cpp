#include "mini_torvek/dungeon/abyss_wipe.hpp"

#include <algorithm>

#include "mini_torvek/observe/focused_ocr.hpp"

namespace mini_torvek::dungeon {

std::optional<std::string> wipe_caption_role(std::string_view caption) {
    std::string key = normalized(caption);
    // The recogniser often reads the revive word with a wrong last syllable.
    for (std::size_t at = key.find("부할"); at != std::string::npos; at = key.find("부할", at)) key.replace(at, 6, "부활");
    const auto has = [&key](std::string_view part) { return key.find(part) != std::string::npos; };
    if (has("여기서부활")) return "here";
    if (has("도움요청그만두기")) return "help";
    if (has("여신상에서부활") || has("캠프파이어에서부활")) return "checkpoint";
    if (has("성장가이드")) return "guide";
    return std::nullopt;
}

std::string classify_wipe(std::string_view upper, const std::vector<std::string>& captions, bool complete) {
    std::vector<std::string> roles;
    for (const std::string& caption : captions) {
        if (auto role = wipe_caption_role(caption)) roles.push_back(std::move(*role));
    }
    const auto count = [&roles](std::string_view role) { return std::count(roles.begin(), roles.end(), role); };
    // Reviving on the spot or ending a help request belongs to a personal
    // death; the header is not consulted then.
    if (count("here") > 0 || count("help") > 0) {
        return count("help") > 0 && count("here") > 0 && count("guide") > 0 ? "alive" : "unknown";
    }
    const bool guide_only = roles.size() == 1 && count("guide") == 1;
    const bool checkpoint_and_guide = roles.size() == 2 && count("guide") == 1 && count("checkpoint") == 1;
    if (complete && (guide_only || checkpoint_and_guide)) return "wipe";
    return normalized(upper).find("전멸하였습니다") != std::string::npos ? "wipe" : "unknown";
}

}  // namespace mini_torvek::dungeon
