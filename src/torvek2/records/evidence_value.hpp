#pragma once
// `EvidenceValue`: a JSON value a record owns as the game or a reader wrote
// it, held so that the record's header needs only the JSON library's
// forward declarations. It reads as the value (`*v`, `v->`, and a const
// reference wherever one is asked for, also where a JSON value is built
// from it), is set from one, and is copied and moved as one; an empty or
// moved-from value reads as null. Two values are equal as their JSON values
// are.
//
// Threads: a value; any thread.

#include <cstddef>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

class EvidenceValue {
public:
    EvidenceValue() noexcept;
    EvidenceValue(std::nullptr_t) noexcept;
    // Implicit: a record's member is set from the value it holds.
    EvidenceValue(nlohmann::json value);
    EvidenceValue(const EvidenceValue& other);
    EvidenceValue(EvidenceValue&& other) noexcept;
    EvidenceValue& operator=(const EvidenceValue& other);
    EvidenceValue& operator=(EvidenceValue&& other) noexcept;
    EvidenceValue& operator=(nlohmann::json value);
    EvidenceValue& operator=(std::nullptr_t) noexcept;
    ~EvidenceValue();

    // An empty object or array, as a record's member starts.
    static EvidenceValue object();
    static EvidenceValue array();

    const nlohmann::json& operator*() const noexcept;
    nlohmann::json& operator*();
    const nlohmann::json* operator->() const noexcept { return &**this; }
    nlohmann::json* operator->() { return &**this; }
    operator const nlohmann::json&() const noexcept { return **this; }

    friend bool operator==(const EvidenceValue& a, const EvidenceValue& b) noexcept;
    friend bool operator==(const EvidenceValue& a, const nlohmann::json& b) noexcept;

private:
    std::unique_ptr<nlohmann::json> value_;  // null: reads as a null value
};

// Writes the value wherever a JSON value is built from one (an element of
// an object or an array, a list of values).
void to_json(nlohmann::json& out, const EvidenceValue& value);

}  // namespace torvek2
