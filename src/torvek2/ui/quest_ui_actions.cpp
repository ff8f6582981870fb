#include "torvek2/ui/quest_ui_actions.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "torvek2/core/arbeit_engine.hpp"
#include "torvek2/core/evidence.hpp"
#include "torvek2/ui/bundled_digests.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::quest_ui_actions {

using nlohmann::json;

namespace {

constexpr std::chrono::microseconds NEAR_CAPTURE{5'000'000};

std::mutex pins_mutex;
// By engine root: the verified document, or the refusal it got (a changed
// document stays refused for the life of the process).
std::map<std::filesystem::path, std::variant<std::shared_ptr<const json>, std::string>> pins_by_root;  // guarded by pins_mutex

std::optional<base::WallTime> member_time(const json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    try {
        return stamp(it->get_ref<const std::string&>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Decodes one UTF-8 sequence at `i`; U+FFFD for a malformed one.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (byte(i + static_cast<std::size_t>(k)) & 0x3F);
    i += static_cast<std::size_t>(extra) + 1;
    return c;
}

// White space as text comparison treats it: the ASCII controls and spaces
// and the Unicode space separators and line breaks.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

json verified_pins(const std::filesystem::path& file, std::string_view sha256) {
    const std::string bytes = base::read_file(file);
    if (base::sha256_hex(bytes) != sha256) throw std::invalid_argument(std::string(MSG_PINS_CHANGED));
    return base::parse_strict(bytes);
}

const json& source_pins() {
    const std::filesystem::path root = paths::root();
    std::lock_guard lock(pins_mutex);
    auto it = pins_by_root.find(root);
    if (it == pins_by_root.end()) {
        try {
            it = pins_by_root
                     .emplace(root, std::make_shared<const json>(verified_pins(root / SOURCE_REF, BUNDLED_QUEST_UI_PINS_SHA256)))
                     .first;
        } catch (const std::invalid_argument& e) {
            it = pins_by_root.emplace(root, std::string(e.what())).first;
        }
    }
    if (const auto* refused = std::get_if<std::string>(&it->second)) throw std::invalid_argument(*refused);
    return *std::get<std::shared_ptr<const json>>(it->second);
}

const json& source_version() { return source_pins().at("source_version"); }
const json& source_shapes() { return source_pins().at("source_shapes"); }
const json& native_source() { return source_pins().at("native_source"); }
const json& pointer_source() { return source_pins().at("pointer_source"); }

base::WallTime stamp(std::string_view text) {
    try {
        return torvek2::stamp(text);
    } catch (const std::invalid_argument& e) {
        if (std::string_view(e.what()) == MSG_TIMESTAMP_ZONE) throw std::invalid_argument(std::string(MSG_TIMEZONE_REQUIRED));
        throw;
    }
}

bool fresh(const json& value, const json& frame) {
    const auto observed = member_time(value, "observed_at");
    const auto captured = member_time(frame, "captured_at");
    if (!observed || !captured) return false;
    // The one freshness window of every quest observation, measured from the capture.
    return evidence::within_window(*captured, *observed);
}

bool read_near_capture(const json& snapshot, const json& frame) {
    const auto read = member_time(snapshot, "captured_at");
    const auto captured = member_time(frame, "captured_at");
    if (!read || !captured) return false;
    const auto apart = std::chrono::duration_cast<std::chrono::microseconds>(*captured - *read);
    return apart >= -NEAR_CAPTURE && apart <= NEAR_CAPTURE;
}

std::string normal(const json& value) {
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        if (!is_space(next_code_point(text, i))) out.append(text, start, i - start);
    }
    return out;
}

mini_torvek::NativeUiPins native_pins(const json& pins) {
    return {&pins.at("native_source"), &pins.at("source_version").at("game_assembly_sha256")};
}

std::unique_ptr<mini_torvek::NativeUnityUI> native_reader(mini_torvek::NativeUiSession& session, const json& pins,
                                                          const mini_torvek::UnityModuleLookup& lookup) {
    return std::make_unique<mini_torvek::NativeUnityUI>(session, lookup, native_pins(pins));
}

}  // namespace torvek2::quest_ui_actions
