#include "torvek2/records/evidence_value.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace torvek2 {

namespace {

const nlohmann::json& null_value() noexcept {
    static const nlohmann::json none;
    return none;
}

}  // namespace

EvidenceValue::EvidenceValue() noexcept = default;
EvidenceValue::EvidenceValue(std::nullptr_t) noexcept {}
EvidenceValue::EvidenceValue(nlohmann::json value) : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
EvidenceValue::EvidenceValue(const EvidenceValue& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
EvidenceValue::EvidenceValue(EvidenceValue&& other) noexcept = default;
EvidenceValue& EvidenceValue::operator=(const EvidenceValue& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
    return *this;
}
EvidenceValue& EvidenceValue::operator=(EvidenceValue&& other) noexcept = default;
EvidenceValue& EvidenceValue::operator=(nlohmann::json value) {
    if (value_) {
        *value_ = std::move(value);
    } else {
        value_ = std::make_unique<nlohmann::json>(std::move(value));
    }
    return *this;
}
EvidenceValue& EvidenceValue::operator=(std::nullptr_t) noexcept {
    value_.reset();
    return *this;
}
EvidenceValue::~EvidenceValue() = default;

EvidenceValue EvidenceValue::object() { return EvidenceValue(nlohmann::json::object()); }
EvidenceValue EvidenceValue::array() { return EvidenceValue(nlohmann::json::array()); }

const nlohmann::json& EvidenceValue::operator*() const noexcept { return value_ ? *value_ : null_value(); }

nlohmann::json& EvidenceValue::operator*() {
    if (!value_) value_ = std::make_unique<nlohmann::json>();
    return *value_;
}

bool operator==(const EvidenceValue& a, const EvidenceValue& b) noexcept { return *a == *b; }
bool operator==(const EvidenceValue& a, const nlohmann::json& b) noexcept { return *a == b; }

void to_json(nlohmann::json& out, const EvidenceValue& value) { out = *value; }

}  // namespace torvek2
