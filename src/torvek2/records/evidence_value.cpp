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
EvidenceValue::~EvidenceValue() = default;

const nlohmann::json& EvidenceValue::operator*() const noexcept { return value_ ? *value_ : null_value(); }

nlohmann::json& EvidenceValue::operator*() {
    if (!value_) value_ = std::make_unique<nlohmann::json>();
    return *value_;
}

}  // namespace torvek2
