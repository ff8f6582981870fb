#include "torvek2/observers/dialogue_reader.hpp"

#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/observers/dialogue_ownership.hpp"
#include "torvek2/observers/direct_dialogue_request.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"
#include "torvek2/ui/ui_map.hpp"

namespace torvek2::dialogue_reader {

using nlohmann::json;

namespace {

json early(std::vector<std::string> missing) {
    return {{"missing", std::move(missing)}, {"action_binding", nullptr}, {"ui_effect_proofs", json::array()}};
}

void add(json& result, const std::vector<std::string>& reasons) {
    for (const std::string& reason : reasons) result["missing"].push_back(reason);
}

}  // namespace

namespace {

// The binding session as the reader sees it; it closes with the read.
class BindingSessionRead final : public DialogueReadSession {
public:
    BindingSessionRead(std::uint32_t pid, const mini_torvek::ReadSources& sources) : session_(pid, {}, {}, sources) {}
    json current_dialogue() override { return session_.current_dialogue(); }

private:
    dialogue_binding::DialogueBindingSession session_;
};

}  // namespace

DialogueSessionFactory dialogue_session_factory(mini_torvek::ReadSources sources) {
    return [sources](std::uint32_t pid) -> std::unique_ptr<DialogueReadSession> { return std::make_unique<BindingSessionRead>(pid, sources); };
}

DialogueBindingReader::DialogueBindingReader(bool enabled, DialogueSessionFactory session_factory, std::filesystem::path data_root)
    : enabled_(enabled), factory_(std::move(session_factory)), data_root_(std::move(data_root)) {
    if (enabled_ && !factory_) throw ValueRefusal("dialogue_session_factory_required");
}

json DialogueBindingReader::read(const json& frame, const json& node, const json& current_ui) const {
    return read(frame, node, current_ui, json());
}

json DialogueBindingReader::read(const json& frame, const json& node, const json& current_ui, const json& receipt) const {
    if (!enabled_) return early({std::string(READ_DISABLED)});
    json pid = value_of(frame, "pid");
    if (pid.is_null()) pid = value_of(value_of(frame, "window"), "pid");
    if (!pid.is_number_integer() || pid.get<std::int64_t>() <= 0 || pid.get<std::int64_t>() > UINT32_MAX) {
        return early({std::string(PID_REQUIRED)});
    }

    json snapshot;
    try {
        std::unique_ptr<DialogueReadSession> session = factory_(static_cast<std::uint32_t>(pid.get<std::int64_t>()));
        snapshot = session->current_dialogue();
    } catch (const mini_torvek::MemoryError& e) {
        return early({e.what()});
    }

    json result = {{"dialogue_snapshot", snapshot},
                   {"missing", dialogue_binding::validate_current_dialogue(snapshot, frame)},
                   {"action_binding", nullptr},
                   {"ui_effect_proofs", json::array()},
                   {"live_verified", false}};

    // A selection sent earlier: its UI progress, whatever this read's state.
    const json& planner = value_of(receipt, "planner_receipt").is_object() ? value_of(receipt, "planner_receipt") : receipt;
    const json& expected = value_of(planner, "expected_effect");
    if (text_is(expected, "kind", "ui_state") && text_is(expected, "phase", dialogue_binding::PROGRESS_PHASE)) {
        json proof = dialogue_binding::current_dialogue_effect(snapshot, frame, node, expected);
        if (!proof.is_null()) result["ui_effect_proofs"].push_back(std::move(proof));
    }
    if (!result["missing"].empty()) return result;

    const std::string op = value_text(value_of(node, "op"));
    if (op != "dialogue.talk" && op != "dialogue.accept" && op != "dialogue.report") {
        result["missing"].push_back(value_of(dialogue_binding::dialogue_rules(data_root_), "ownership_rule_status"));
        return result;
    }
    json owner;
    std::vector<std::string> reasons;
    if (op == "dialogue.talk") {
        std::tie(owner, reasons) = dialogue_ownership::talk_objective_owner(data_root_, snapshot, frame, node);
    } else {
        result["definition_context"] = dialogue_ownership::observe_definition_context(data_root_, snapshot, frame, node, receipt);
        std::tie(owner, reasons) = dialogue_ownership::quest_action_owner(data_root_, snapshot, frame, node, receipt);
        if (owner.is_null()) {
            const json request = direct_dialogue_request::build_direct_dialogue_request(data_root_, snapshot, frame, node, current_ui, receipt);
            result["legacy_owner_missing"] = reasons;
            for (const char* key : {"request_binding", "target_id", "selection", "missing"}) result[key] = value_of(request, key);
            return result;
        }
    }
    add(result, reasons);
    if (owner.is_null()) return result;

    const json& replicated = value_of(snapshot, "replicated");
    if (op == "dialogue.talk" &&
        (!text_is(value_of(replicated, "prompt_type"), "name", "Confirm") || array_or_empty(value_of(replicated, "selections")).size() != 1)) {
        add(result, {std::string(SINGLE_CONFIRM_REQUIRED)});
        return result;
    }

    // The one dialogue button: for accept and report the one captioned as the
    // UI map labels the node's target.
    json label;
    if (op != "dialogue.talk") {
        const auto target = ui_layout_observer::TARGET_FOR_OP.find(op);
        if (target != ui_layout_observer::TARGET_FOR_OP.end()) {
            label = value_of(value_of(value_of(*current_ui_map(data_root_), "targets"), target->second), "label");
        }
    }
    const json* descriptor = nullptr;
    std::string target_id;
    int matches = 0;
    const json& bindings = value_of(current_ui, "bindings");
    if (bindings.is_object()) {
        for (const auto& [id, binding] : bindings.items()) {
            const json& candidate = value_of(binding, "descriptor");
            if (!id.starts_with("dialogue.") || candidate.is_null()) continue;
            if (op != "dialogue.talk" && (!label.is_string() || value_of(candidate, "displayName") != label)) continue;
            descriptor = &candidate;
            target_id = id;
            ++matches;
        }
    }
    if (matches != 1) {
        add(result, {std::string(DESCRIPTOR_REQUIRED)});
        return result;
    }
    auto [selection, selection_reasons] = dialogue_binding::bind_current_selection(snapshot, current_ui, *descriptor);
    add(result, selection_reasons);
    if (selection.is_null()) return result;

    owner["selection"] = selection;
    owner["expected_effect"] = dialogue_binding::expected_dialogue_progress(snapshot, owner);
    result["action_binding"] = owner;
    result["target_id"] = target_id;
    result["selection"] = selection;
    if (op == "dialogue.accept") result["dialogue_offer"] = owner;
    json proof = dialogue_binding::current_dialogue_effect(snapshot, frame, node, owner);
    if (!proof.is_null()) result["ui_effect_proofs"].push_back(std::move(proof));
    return result;
}

}  // namespace torvek2::dialogue_reader
