#pragma once
// Reads the id, name and realm of the character the user controls, twice,
// and accepts them only when both passes agree. Runs when the user asks to
// identify the character, in process or in the elevated helper; the quest
// reader and the map session read the identity with detail::identity_value.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/native_readonly.hpp"

namespace mini_torvek {

inline constexpr const char* CHARACTER_LAYOUT_FILE = "character-memory-layout.json";

using ReadProgress = std::function<void(const std::string&)>;

namespace detail {
// The identity record of the object at `pointer`, whose class must be
// `klass`, laid out as `shape`.
nlohmann::json identity_value(Reader& reader, std::uint64_t pointer, std::uint64_t klass, const ClassLayout& shape);
}  // namespace detail

class CharacterMemoryReader {
public:
    explicit CharacterMemoryReader(ReadSources sources = {}) : sources_(std::move(sources)) {}

    // The character read result; `expected_id` (decimal id, integer or text;
    // none when null) is checked before the process is touched.
    nlohmann::json read(std::uint32_t pid, const nlohmann::json* expected_id = nullptr, std::stop_token stop = {},
                        const ReadProgress& progress = {}) const;

private:
    ReadSources sources_;
};

// The layout entry named `name` among `plan.classes`, or null.
const nlohmann::json* layout_entry(const nlohmann::json& plan, const std::string& name);

}  // namespace mini_torvek
