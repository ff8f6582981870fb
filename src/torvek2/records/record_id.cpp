#include "torvek2/records/record_id.hpp"

#include <nlohmann/json.hpp>

namespace torvek2 {

template <class Tag>
std::optional<RecordId<Tag>> RecordId<Tag>::read(const nlohmann::json& value) {
    if (value.is_string()) return text(value.get<std::string>());
    if (value.is_number_integer()) return number(value.get<std::int64_t>());
    return std::nullopt;
}

template <class Tag>
nlohmann::json RecordId<Tag>::to_json() const {
    return number_ ? nlohmann::json(*number_) : nlohmann::json(text_);
}

template <class Tag>
bool RecordId<Tag>::is(const nlohmann::json& value) const {
    if (number_) return value.is_number_integer() && value.get<std::int64_t>() == *number_;
    return value.is_string() && value.get_ref<const std::string&>() == text_;
}

template <class Tag>
bool RecordId<Tag>::equals(const nlohmann::json& value) const {
    if (number_) return value.is_number() && value == nlohmann::json(*number_);
    return value.is_string() && value.get_ref<const std::string&>() == text_;
}

template class RecordId<QuestIdTag>;
template class RecordId<CharacterIdTag>;
template class RecordId<SessionIdTag>;

}  // namespace torvek2
