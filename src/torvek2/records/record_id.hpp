#pragma once
// The ids a quest run is bound to (`QuestId`, `CharacterId`, `SessionId`),
// as the game, the tool or the catalog writes them.
//
// Threads: values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

// An id as the game, the tool or the catalog writes it: a text or a whole
// number, kept in that written form and compared as a value (the text "7"
// and the number 7 are two ids, as they are two JSON values).
template <class Tag>
class RecordId {
public:
    RecordId() = default;
    static RecordId text(std::string value) { return RecordId(std::move(value), std::nullopt); }
    static RecordId number(std::int64_t value) { return RecordId(std::to_string(value), value); }
    // A text or a whole number; nothing for any other value.
    static std::optional<RecordId> read(const nlohmann::json& value);
    nlohmann::json to_json() const;
    // The id's text (a number's decimal digits).
    const std::string& as_text() const { return text_; }
    bool numeric() const { return number_.has_value(); }
    bool operator==(const RecordId&) const = default;
    // Whether a JSON value holds this same id.
    bool is(const nlohmann::json& value) const;
    // Whether a JSON value equals the id's own JSON value as JSON compares
    // them (a whole float equals the number).
    bool equals(const nlohmann::json& value) const;

private:
    RecordId(std::string text, std::optional<std::int64_t> number) : text_(std::move(text)), number_(number) {}
    std::string text_;
    std::optional<std::int64_t> number_;
};

struct QuestIdTag;
struct CharacterIdTag;
struct SessionIdTag;
using QuestId = RecordId<QuestIdTag>;
using CharacterId = RecordId<CharacterIdTag>;
using SessionId = RecordId<SessionIdTag>;
// Their JSON reads and writes are compiled once, in record_id.cpp.
extern template class RecordId<QuestIdTag>;
extern template class RecordId<CharacterIdTag>;
extern template class RecordId<SessionIdTag>;

}  // namespace torvek2
