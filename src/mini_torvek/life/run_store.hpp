#pragma once
// The run record as the life jobs see it: the one resumable record of the
// current job, its log and the user's preferences. Jobs write through this
// interface so that a processing run can put its child store behind it.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class Store;

namespace life {

class RunStore {
public:
    virtual ~RunStore() = default;
    // Resumes the stored run of the same kind and signature while it is not
    // complete, else starts one from `defaults`; returns a copy of the run.
    virtual nlohmann::json begin_run(const std::string& kind, const std::string& signature,
                                     const nlohmann::json& defaults) = 0;
    // Merges the fields into the run and saves at once.
    virtual void set_run(const nlohmann::json& fields) = 0;
    // A copy of the current run (an empty object when there is none).
    virtual nlohmann::json run() = 0;
    virtual void log(const std::string& message) = 0;
    virtual nlohmann::json preference(const std::vector<std::string>& keys, const nlohmann::json& fallback) = 0;
};

// The run store over the engine's Store.
class StoreRunStore final : public RunStore {
public:
    explicit StoreRunStore(Store& store) : store_(store) {}
    nlohmann::json begin_run(const std::string& kind, const std::string& signature,
                             const nlohmann::json& defaults) override;
    void set_run(const nlohmann::json& fields) override;
    nlohmann::json run() override;
    void log(const std::string& message) override;
    nlohmann::json preference(const std::vector<std::string>& keys, const nlohmann::json& fallback) override;

private:
    Store& store_;
};

}  // namespace life
}  // namespace mini_torvek
