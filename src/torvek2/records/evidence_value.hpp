#pragma once
// `EvidenceValue`: a JSON value a record owns as the game or a reader wrote
// it, held so that the record's header needs only the JSON library's
// forward declarations. It reads as the value (`*v`, `v->`, and a const
// reference wherever one is asked for), is set from one, and is copied and
// moved as one; an empty or moved-from value reads as null.
//
// Threads: a value; any thread.

#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

class EvidenceValue {
public:
    EvidenceValue() noexcept;
    // Implicit: a record's member is set from the value it holds.
    EvidenceValue(nlohmann::json value);
    EvidenceValue(const EvidenceValue& other);
    EvidenceValue(EvidenceValue&& other) noexcept;
    EvidenceValue& operator=(const EvidenceValue& other);
    EvidenceValue& operator=(EvidenceValue&& other) noexcept;
    EvidenceValue& operator=(nlohmann::json value);
    ~EvidenceValue();

    const nlohmann::json& operator*() const noexcept;
    nlohmann::json& operator*();
    const nlohmann::json* operator->() const noexcept { return &**this; }
    nlohmann::json* operator->() { return &**this; }
    operator const nlohmann::json&() const noexcept { return **this; }

private:
    std::unique_ptr<nlohmann::json> value_;  // null: reads as a null value
};

}  // namespace torvek2
