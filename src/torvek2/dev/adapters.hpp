// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The synthetic executor's action port. `SyntheticAdapter` is its only
// implementation: it replays the authored events of one fixture strictly in
// order (an event is taken only when it names exactly the requested action;
// nothing is skipped or reordered) and turns their facts into observations
// of scope "synthetic" that lie one microsecond apart after the run's epoch.
// An action whose contract names a tape records that tape on the feature
// port, which sends nothing.
//
// Threads: one (the executor's).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/dev/catalog.hpp"
#include "torvek2/dev/geometry.hpp"
#include "torvek2/dev/state.hpp"

namespace torvek2 {

inline constexpr std::string_view MSG_FIXTURE_NOT_SYNTHETIC = "Only explicitly synthetic fixtures may execute";
inline constexpr std::string_view ADAPTER_TAPE_LIMIT =
    "Selection/confirmation tape only; travel and activity outcomes are synthetic. No delay was slept or game input sent.";
inline constexpr std::string_view ADAPTER_SEMANTIC_EFFECTS =
    "authored fixture evidence; not inferred from sending a command";

struct ActionRequest {
    std::string action;
    std::string operation_id;
    nlohmann::json parameters;
    std::string checkpoint;
};

struct Outcome {
    std::string status;
    std::vector<Observation> observations;
    std::string reason;
    nlohmann::json details = nlohmann::json::object();
};

// The synthetic executor's port (named apart from the graph executor's
// `ActionPort`, which the same program links).
class SyntheticActionPort {
public:
    virtual ~SyntheticActionPort() = default;
    virtual std::string mode() const = 0;
    virtual Outcome perform(const ActionRequest& request) = 0;
    virtual Outcome observe() = 0;
};

class SyntheticAdapter : public SyntheticActionPort {
public:
    // std::invalid_argument MSG_FIXTURE_NOT_SYNTHETIC unless the fixture's
    // mode is "synthetic" and its schema 1. `epoch` is an ISO time with zone.
    SyntheticAdapter(Catalog catalog, nlohmann::json fixture, std::string session, std::int64_t cursor,
                     std::string epoch);

    std::string mode() const override { return "synthetic"; }
    // The fixture's seed facts, at the epoch itself.
    std::vector<Observation> seed() const;
    Outcome perform(const ActionRequest& request) override;
    Outcome observe() override;

    // The fixture's digest in the catalog fingerprint's form.
    const std::string& fingerprint() const { return fingerprint_; }
    const std::string& epoch() const { return epoch_; }
    std::int64_t cursor() const { return cursor_; }

private:
    std::vector<Observation> facts(const nlohmann::json& facts, std::int64_t event_number) const;
    const nlohmann::json* next_event(std::string_view action) const;

    Catalog catalog_;
    nlohmann::json fixture_;
    std::string session_;
    std::int64_t cursor_;
    std::string epoch_;
    base::WallTime epoch_instant_;
    std::string fingerprint_;
    FeaturePort tape_;
};

}  // namespace torvek2
