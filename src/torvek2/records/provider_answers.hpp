#pragma once
// What the snapshot assembly's providers answer when the answer has a shape
// of its own: typed records whose members keep the names the snapshot
// writes them under. `to_json` is the record as the snapshot holds it.
// Evidence whose shape the game decides stays a JSON member.
//
// Threads: those of the assembly that makes the call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"
#include "torvek2/records/objective_binding.hpp"

namespace torvek2 {

inline constexpr std::string_view REASON_PROVIDER_RESPONSE_NOT_OBJECT = "provider_response_not_object";

// A provider's answer: its reads (the identity, the quest state, the map,
// the HUD context, the UI, each screen family: dialogue, story, world
// targets and interactions, the bag, crafting, processing, gathering, map
// quest cards; the official tool's envelopes) and the records its binders
// and selectors make (the bound objectives, a hold request, the supply
// choice, a quest item's supply). The members the assembly decides every
// answer on are typed; the provider's own members stay as it wrote them,
// until its records are typed. A member is typed only when it has its type;
// one that has not stays in `evidence` as written, so `to_json` gives back
// the record it was read from.
struct ProviderAnswer {
    std::optional<bool> ok;
    std::optional<std::vector<std::string>> missing;
    // Every other member.
    EvidenceValue evidence = EvidenceValue::object();

    bool succeeded() const { return ok.value_or(false); }
    // The `missing` entries (none when absent or not a list of texts).
    const std::vector<std::string>& missing_entries() const;
    // A member of `evidence`, null when absent.
    const nlohmann::json& member(std::string_view key) const;

    // A ValueRefusal "provider_response_not_object" for anything but an object.
    static ProviderAnswer from_json(nlohmann::json record);
    // The record; an answer that is done with gives its members up instead
    // of copying them (a map answer holds the whole map).
    nlohmann::json to_json() const&;
    nlohmann::json to_json() &&;
};

// The bag recheck of a recipe's materials for the batches the crafting
// detail shows: `ok` with the bag's proofs, or the refusal's reason.
struct CraftBagCheck {
    bool ok = false;
    std::string reason;                    // "" when the bag holds the batches
    std::optional<EvidenceValue> proofs;  // the bag's evidence rows, when `ok`

    nlohmann::json to_json() const;
};

// A quest item's supply projected onto its acquisition objective: when
// `ready`, the node the world readers observe it as, the projected snapshot
// and frame, and the receipt the projected pending input carries;
// otherwise what is missing.
struct QuestItemProjection {
    bool ready = false;
    std::vector<std::string> missing;
    EvidenceValue observation_node;
    EvidenceValue snapshot;
    EvidenceValue frame;
    EvidenceValue inner_receipt;

    nlohmann::json to_json() const;
    // The projector's record; a ValueRefusal "record_field_invalid:<member>"
    // for a `ready` that is not a boolean or a missing list that is not texts.
    static QuestItemProjection from_json(nlohmann::json record);
};

// The node's current typed operation, as the operation binder found it:
// its status ("bound", "not_applicable", "unavailable", "invalid", ...),
// the node as bound, the binding (none when the binder bound nothing) and
// what is missing.
struct OperationBinding {
    std::string status;
    EvidenceValue node;
    std::optional<ObjectiveBinding> binding;
    std::vector<std::string> missing;

    // The binding's record, null when none.
    nlohmann::json binding_record() const;

    bool invalid() const { return status == "invalid"; }
    nlohmann::json to_json() const;
    // The binder's record; a ValueRefusal "record_field_invalid:<member>"
    // for a status or missing list that is not texts.
    static OperationBinding from_json(const nlohmann::json& record);
};

// A material child node's hold request as the supply makes it (ready with
// the supply's quantity, or what is missing, each entry as its text); the
// request whole as the acquisition's receipt and record carry it.
struct MaterialHoldRequest {
    std::vector<std::string> missing;
    EvidenceValue record;

    // Never raises: a record without `missing` misses nothing.
    static MaterialHoldRequest of(nlohmann::json record);
};

// The supply selector's choice among a node's candidates: the candidate
// chosen (null: none) and the choice whole ({status, candidate, eligible,
// evidence, missing}) as the observers record it.
struct SupplyChoice {
    EvidenceValue candidate;
    EvidenceValue record;

    static SupplyChoice of(nlohmann::json record);
};

// What an observation reads besides its node while a material supply
// returns to its recipe screen, or while an owned processing UI is closed
// after its batch: merged member by member into the snapshot, nothing
// while neither runs.
struct MaterialObservationContext {
    bool material_return_requested = false;
    // As the supply's source recipe names them.
    EvidenceValue material_return_kind;
    EvidenceValue material_return_recipe_id;
    // The pending input the return gives back to (null: none).
    EvidenceValue material_return_parent_pending;
    // The processing route being returned from or cleaned up.
    std::optional<EvidenceValue> processing_route_id;
    bool processing_cleanup_requested = false;

    // {} while no return is requested.
    nlohmann::json to_json() const;
};

}  // namespace torvek2
