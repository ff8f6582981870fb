#pragma once
// The run store a shortage supply's child gathering writes through: the
// child's run record lives apart from the processing run's, inside a
// durable per-operation quota in the parent Store's state. An operation,
// once recorded, resumes only with the same node, item, quantity and owner;
// its confirmed quantity never falls, and a finished one is never gathered
// again. Every read and write takes the parent Store's lock, so the child's
// progress and the parent's state are saved as one document; a failed save
// puts the previous document back and propagates.
//
// Threads: any thread; the Store's lock orders them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/life/run_store.hpp"

namespace mini_torvek {
class Store;
}

namespace mini_torvek::life {

inline constexpr std::string_view MSG_SUPPLY_IDENTITY = "수급 작업 식별 정보가 올바르지 않습니다.";
inline constexpr std::string_view MSG_SUPPLY_OWNER =
    "이전 수급 작업의 원래 목표/소유자가 다릅니다. 기존 기록을 보존하며 새 채집을 보내지 않습니다.";
inline constexpr std::string_view MSG_SUPPLY_CHILD_GOAL = "수급 재개의 원래 채집 목표가 다릅니다. 새 기준으로 다시 채집하지 않습니다.";
inline constexpr std::string_view MSG_SUPPLY_PROGRESS = "수급 진행 수량 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_SUPPLY_BASELINE = "이전 수급의 기준 수량을 변경할 수 없습니다.";

class ChildGatherStore final : public RunStore {
public:
    static constexpr std::string_view KEY = "multi_processing_child_run";
    static constexpr std::string_view OPERATIONS = "multi_processing_gather_operations";

    // Creates the operation record ("prepared", nothing confirmed) or
    // checks that the stored one has this identity; MiniError otherwise.
    ChildGatherStore(Store& parent, const nlohmann::json& operation_id, const nlohmann::json& node_id,
                     const nlohmann::json& item, const nlohmann::json& quantity);

    // Resumes the stored child run (its kind and signature must be these),
    // else begins it from `defaults`.
    nlohmann::json begin_run(const std::string& kind, const std::string& signature,
                             const nlohmann::json& defaults) override;
    // `completed` never falls below the confirmed quantity; a stored
    // baseline never changes; nothing is written when nothing changes.
    void set_run(const nlohmann::json& fields) override;
    // The child run record alone.
    nlohmann::json run() override;
    // The parent's log with the field `child` "multi_processing_gather".
    void log(const std::string& message) override;
    nlohmann::json preference(const std::vector<std::string>& keys, const nlohmann::json& fallback) override;

    // A copy of the parent's state in which `run` is the child run record.
    nlohmann::json value();
    // A copy of the operation record.
    nlohmann::json operation();
    const std::string& operation_id() const { return operation_id_; }

private:
    void commit(const nlohmann::json& record);

    Store& parent_;
    std::string operation_id_;
};

// A copy of the stored operation record, or null; under the Store's lock.
nlohmann::json gather_operation(Store& parent, const std::string& operation_id);

}  // namespace mini_torvek::life
