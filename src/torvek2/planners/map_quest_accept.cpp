#include "torvek2/planners/map_quest_accept.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/wait_contract.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/quest_autoplay.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2::map_quest_accept {

using nlohmann::json;
namespace observer = map_quest_accept_observer;

namespace {

// In key order, so that a scope record is written member after member.
constexpr std::string_view CARD_SCOPE_KEYS[] = {"character_id", "instance_id", "process_started_at", "quest_id", "session_id"};
constexpr std::string_view CARD_OWNER_KEYS[] = {"session_id", "character_id", "process_started_at"};
constexpr std::string_view CARD_DIGESTS[] = {"metadata_sha256", "game_assembly_sha256"};
constexpr std::string_view CARD_QUEST_SOURCE = "current-root-typed-quest-collections";
constexpr std::string_view CARD_ACCEPTED_BASIS = "native_IsAccepted_with_current_owned_ActiveQuest_and_verified_waiting_sentinel";
constexpr std::string_view CARD_OFFER_BASIS = "verified_current_waiting_ActiveQuest_status_and_current_QuestStaticData_Sender";
constexpr std::string_view CARD_UI_TYPE = "MapQuestPanelUI";

// The waits an input of this flow owns until its effect is observed.
constexpr std::string_view CARD_OWNED_WAITS[] = {"map_card_owned_probe_cache_pending",
                                                 "map_card_owned_layout_update_pending",
                                                 "map_card_strict_later_successor_required",
                                                 "map_card_scroll_effect_unconfirmed_no_resend",
                                                 "map_card_unfold_effect_unconfirmed_no_resend",
                                                 "map_card_scroll_model_changed_pending_preserved",
                                                 "map_arbeit_category_effect_unconfirmed_no_resend",
                                                 "map_quest_card_open_effect_unconfirmed_no_resend",
                                                 "native_map_card_autoplay_sent_accept_effect_unconfirmed_no_resend"};
// Stages after which the next observation must be strictly later.
constexpr std::string_view CARD_SENT_STAGES[] = {"open_sent", "category_sent", "unfold_sent", "scroll_sent"};
// Stages whose input a list still laying itself out may be the effect of.
constexpr std::string_view CARD_LAYOUT_OWNED_STAGES[] = {"open_sent",           "category_sent",     "unfold_sent",       "scroll_sent",
                                                         "category_probe_sent", "unfold_probe_sent", "scroll_probe_sent", "autoplay_probe_sent"};

template <std::size_t N>
bool card_listed(std::string_view text, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// Owner values compare as text, so 7 and "7" agree; an absent one never does.
// Texts and whole numbers compare in place; only other values are written out.
bool card_same_text(const json& a, const json& b) { return !is_blank(a) && !is_blank(b) && same_value_text(a, b); }

bool card_positive_integer(const json& v) { return v.is_number_integer() && v.get<std::int64_t>() > 0; }

// Observed at most 0.5 s after and 5 s before now, with a zone.
bool card_fresh(const json& at, base::WallTime now) {
    if (!at.is_string()) return false;
    const auto observed = parse_zoned_time(at.get_ref<const std::string&>());
    return observed && evidence::within_window(now, *observed);
}

// Both times parse and the first is later.
bool card_later(const json& a, const json& b) {
    if (!a.is_string() || !b.is_string()) return false;
    const auto first = parse_zoned_time(a.get_ref<const std::string&>());
    const auto second = parse_zoned_time(b.get_ref<const std::string&>());
    return first && second && *first > *second;
}

// The record's `source_version` digests are those of the map card source.
bool card_source_digests(const std::filesystem::path& data_root, const json& record) {
    const json& pins = observer::source_definition(data_root);
    const json& version = value_of(record, "source_version");
    return std::all_of(std::begin(CARD_DIGESTS), std::end(CARD_DIGESTS),
                       [&](std::string_view key) { return has_text(pins, key) && value_of(version, key) == value_of(pins, key); });
}

// A card index is a whole number; a flag or text in its place is a broken
// observation, never a card at position 0 or 1.
const json& card_index(const json& row) {
    const json& index = value_of(row, "index");
    if (!index.is_number_integer()) {
        throw ValueRefusal("map card index is not an integer: " + index.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    return index;
}

// A notch's candidate names its wheel delta, the model index it scrolls
// toward, its receiver's registration and its own observation of the list
// (which the notch's receipt keeps): that observation, or the refusal
// naming the first member it lacks.
const json& notch_observation(const json& candidate) {
    for (const char* key : {"delta", "model_index", "registration"}) {
        if (base::find_member(candidate, key) == nullptr) throw ValueRefusal(std::string("map card scroll candidate ") + key + " missing");
    }
    const json* observation = base::find_member(candidate, "scroll_observation");
    if (observation == nullptr) throw ValueRefusal("map card scroll candidate scroll_observation missing");
    return *observation;
}

// The rows of `list` whose index is `index`.
std::vector<const json*> card_candidates_at(const json& list, const json& index) {
    std::vector<const json*> out;
    for (const json& row : array_or_empty(list)) {
        if (card_index(row) == index) out.push_back(&row);
    }
    return out;
}

// The snapshot's records under `key` as proofs() gives them (a record's
// values, a list's items), without copying them.
std::vector<const json*> card_records(const json& snapshot, std::string_view key) {
    std::vector<const json*> out;
    const json& value = value_of(snapshot, key);
    if (value.is_array() || value.is_object()) {
        for (const json& item : value) out.push_back(&item);
    }
    return out;
}

// ---- the scroll effect test ----

std::optional<double> card_number(const json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

// Smallest and largest of the rows' `key` numbers, read where they lie, or
// nothing when there are no rows or one is not a number.
std::optional<std::pair<double, double>> card_span(const json& rows, const char* key) {
    if (rows.empty()) return std::nullopt;
    double low = 0, high = 0;
    bool first = true;
    for (const json& row : rows) {
        const auto n = card_number(value_of(row, key));
        if (!n) return std::nullopt;
        low = first ? *n : std::min(low, *n);
        high = first ? *n : std::max(high, *n);
        first = false;
    }
    return std::make_pair(low, high);
}

// Moved toward the target when the target lay past one end of the old span
// and both ends of the new span went past the old ones.
bool card_span_moved(double target, std::pair<double, double> old_span, std::pair<double, double> new_span, double physical) {
    if (physical < 0 && target > old_span.second) return new_span.first > old_span.first && new_span.second > old_span.second;
    if (physical > 0 && target < old_span.first) return new_span.first < old_span.first && new_span.second < old_span.second;
    return false;
}

// The scroll effect test with the current map card source hash given.
bool card_scroll_moved(const json& before, const json& after, const json& target_model_index, const json& delta, const std::string& revision) {
    // 1. The same list, axis and notch.
    if (is_blank(value_of(before, "viewport_rect")) || value_of(before, "viewport_rect") != value_of(after, "viewport_rect") ||
        value_of(before, "orientation") != value_of(after, "orientation") || value_of(before, "scroll_axis") != value_of(after, "scroll_axis")) {
        return false;
    }
    const json& axis = value_of(after, "scroll_axis");
    const json coordinate = axis.is_object() ? value_of(axis, "axis_index") : json(1);
    const json sign = axis.is_object() ? value_of(axis, "wheel_to_screen_sign") : json(1);
    if (!coordinate.is_number_integer() || (coordinate != 0 && coordinate != 1)) return false;
    if (!sign.is_number_integer() || (sign != -1 && sign != 1)) return false;
    if (!delta.is_number_integer() || (delta != -120 && delta != 120)) return false;
    const double physical = delta.get<double>() * sign.get<double>();
    const json& old_rows = value_of(before, "visible_rows");
    const json& new_rows = value_of(after, "visible_rows");
    if (!old_rows.is_array() || !new_rows.is_array() || !target_model_index.is_number_integer()) return false;
    const std::int64_t target = target_model_index.get<std::int64_t>();
    const std::size_t axis_at = coordinate.get<std::size_t>();

    // 2. Both on the cached layout of this source: by layout centres.
    const json& signature = value_of(before, "layout_signature");
    const bool cached = text_is(before, "layout_source", LAYOUT_CACHE_SOURCE) && text_is(after, "layout_source", LAYOUT_CACHE_SOURCE) &&
                        text_is(before, "layout_source_revision", revision) && text_is(after, "layout_source_revision", revision) &&
                        has_text(before, "layout_signature") && value_of(after, "layout_signature") == signature;
    if (cached) {
        const json& centres = value_of(before, "layout_centers");
        if (!centres.is_array() || target < 0 || static_cast<std::size_t>(target) >= centres.size()) return false;
        const auto target_centre = card_number(centres[static_cast<std::size_t>(target)]);
        const char* centre_key = axis.is_object() ? "layout_center_axis" : "layout_center_y";
        const auto old_span = card_span(old_rows, centre_key);
        const auto new_span = card_span(new_rows, centre_key);
        if (!target_centre || !old_span || !new_span) return false;
        if (card_span_moved(*target_centre, *old_span, *new_span, physical)) return true;
    } else {
        // 3. By row indexes.
        const auto old_span = card_span(old_rows, "index");
        const auto new_span = card_span(new_rows, "index");
        if (old_span && new_span && card_span_moved(static_cast<double>(target), *old_span, *new_span, physical)) return true;
    }

    // 4. The rows shown before and after, shifted alike along the axis.
    std::vector<std::pair<std::array<double, 4>, std::array<double, 4>>> pairs;
    for (const json& old_row : old_rows) {
        const json& old_index = value_of(old_row, "index");
        if (is_blank(old_index)) continue;
        const json& old_instance = value_of(old_row, "instance_id");
        for (const json& new_row : new_rows) {
            if (old_index != value_of(new_row, "index") || old_instance != value_of(new_row, "instance_id")) continue;
            const auto a = four_numbers(value_of(old_row, "rect_client"));
            const auto b = four_numbers(value_of(new_row, "rect_client"));
            if (!a || !b) return false;
            pairs.emplace_back(*a, *b);
        }
    }
    if (pairs.size() < (cached ? 1u : 2u)) return false;
    std::optional<double> first;
    for (const auto& [a, b] : pairs) {
        if (a[1 - axis_at] != b[1 - axis_at] || a[2] != b[2] || a[3] != b[3]) return false;
        const double shift = b[axis_at] - a[axis_at];
        if (!(shift * physical > 0)) return false;
        if (!first) first = shift;
        if (!(std::fabs(shift - *first) < SHIFT_TOLERANCE)) return false;
    }
    return true;
}

// ---- the kept pointer binding ----

// The pointer binding of the last card step of this thread, kept with all it
// was made from: the stage, the candidate, the instance's scope, the frame,
// the window's members the protocol reads and the pinned sources of the
// protocol. A repeated observation asks for the same binding again; it is
// shared again, neither made nor freed, only when every one of these would
// be written as the same text (so 1 and 1.0, or a member absent and a null
// one, never meet the kept binding).
// Makes `kept` the value `value` is, reusing its storage where the two have
// the same shape (the next observation mostly differs from the last in a few
// numbers and texts, so nothing is freed and made again); true when it
// already was, compared as the canonical text compares them (1 and 1.0
// differ). A discarded value stands for an absent member.
bool keep_value(json& kept, const json& value) {
    if (kept.type() != value.type()) {
        kept = value;
        return false;
    }
    switch (value.type()) {
        case json::value_t::object: {
            auto& k = kept.get_ref<json::object_t&>();
            const auto& v = value.get_ref<const json::object_t&>();
            if (k.size() != v.size()) {
                kept = value;
                return false;
            }
            bool same = true;
            auto at = k.begin();
            for (const auto& [key, member] : v) {
                if (at->first != key) {  // other members: kept whole
                    kept = value;
                    return false;
                }
                same = keep_value((at++)->second, member) && same;
            }
            return same;
        }
        case json::value_t::array: {
            auto& k = kept.get_ref<json::array_t&>();
            const auto& v = value.get_ref<const json::array_t&>();
            if (k.size() != v.size()) {
                kept = value;
                return false;
            }
            bool same = true;
            for (std::size_t i = 0; i < v.size(); ++i) same = keep_value(k[i], v[i]) && same;
            return same;
        }
        case json::value_t::string: {
            std::string& k = *kept.get_ptr<json::string_t*>();
            const std::string& v = *value.get_ptr<const json::string_t*>();
            if (k == v) return true;
            k = v;
            return false;
        }
        case json::value_t::discarded: return true;
        default:
            if (quest_ui_actions::detail::same_canonical_value(kept, value)) return true;
            kept = value;
            return false;
    }
}

// The pointer binding of the last card step of this thread, kept with all it
// was made from: the stage, the candidate, the instance's scope, the frame,
// the window's members the protocol reads and the pinned sources of the
// protocol. A repeated observation asks for the same binding again; it is
// shared again, neither made nor freed, only when every one of these would
// be written as the same text (so 1 and 1.0, or a member absent and a null
// one, never meet the kept binding).
class KeptCardBinding {
public:
    // The kept binding when it was made from these, else null; either way
    // they are what the binding kept next is made from.
    std::shared_ptr<const json> take(const std::filesystem::path& data_root, std::string_view step, const json& candidate, const json& scope,
                                     const json& frame, const json& window) {
        static const json absent(json::value_t::discarded);
        bool same = binding_ != nullptr && step == step_;
        if (step != step_) step_ = step;
        same = keep_value(scope_, scope) && same;
        same = keep_value(frame_, frame) && same;
        same = keep_value(candidate_, candidate) && same;
        for (std::size_t i = 0; i < std::size(WINDOW_KEYS); ++i) {
            const json* member = base::find_member(window, WINDOW_KEYS[i]);
            same = keep_value(window_[i], member != nullptr ? *member : absent) && same;
        }
        // Last, as the protocol reads them last: a root whose pins are
        // refused answers as the protocol would.
        if (same && &quest_ui_actions::source_pins(data_root) == pins_) return binding_;
        binding_.reset();
        return nullptr;
    }

    // Keeps `made`, made from what take() was last given.
    void keep(const std::filesystem::path& data_root, std::shared_ptr<const json> made) {
        pins_ = &quest_ui_actions::source_pins(data_root);  // the protocol read them just now
        binding_ = std::move(made);
    }

private:
    static constexpr const char* WINDOW_KEYS[] = {"source_hash", "details", "window_id", "ui_pointer", "pointer_state"};
    std::shared_ptr<const json> binding_;
    const json* pins_ = nullptr;
    std::string step_;
    json scope_, frame_, candidate_;
    std::array<json, std::size(WINDOW_KEYS)> window_;
};

// ---- the plan ----

class CardPlan {
public:
    CardPlan(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& map, const json& frame, const json& receipt)
        : data_root_(data_root), node_(node), snapshot_(snapshot), map_(map), frame_(frame), receipt_(receipt) {}

    BoundStep run(std::optional<base::WallTime> given) {
        try {
            now_ = given ? *given : base::system_clock().utc_now();
            json record = plan();
            return {std::move(record), std::move(binding_), scroll_observation_};
        } catch (const std::logic_error& e) {  // invalid_argument, out_of_range, domain_error
            return wait(std::string(EVIDENCE_UNAVAILABLE) + e.what());
        }
    }

private:
    const std::filesystem::path& data_root_;
    const json& node_;
    const json& snapshot_;
    const json& map_;
    const json& frame_;
    const json& receipt_;
    base::WallTime now_;
    std::string hash_;
    json scope_;
    std::shared_ptr<const json> binding_;  // an action's pointer binding, set last
    const json* scroll_observation_ = nullptr;  // a notch's, in the snapshot, set last

    std::optional<std::string> stage_;  // the receipt's, read once

    std::array<const json*, std::size(CARD_OWNER_KEYS)> snapshot_owner_{};  // looked up once
    const json& snapshot_owner(std::size_t i) {
        if (snapshot_owner_[i] == nullptr) snapshot_owner_[i] = &value_of(snapshot_, CARD_OWNER_KEYS[i]);
        return *snapshot_owner_[i];
    }

    const std::string& stage() {
        if (!stage_) stage_ = receipt_.is_object() ? value_text(value_of(receipt_, "stage")) : std::string();
        return *stage_;
    }

    json wait(const std::string& reason, const char* detail_key = nullptr, const json& detail = nullptr) const {
        json evidence = {{"action_scope", ACTION_SCOPE}, {"direct_accept_supported", false}};
        if (detail_key != nullptr) evidence[detail_key] = detail;
        const bool owned = !receipt_.is_null() && card_listed(reason, CARD_OWNED_WAITS);
        return {{"status", "waiting"},
                {"action", nullptr},
                {"wait_reason", reason},
                {"next_receipt", receipt_},
                {"evidence", std::move(evidence)},
                {"wait_kind", owned ? json(WAIT_KIND) : json()},
                {"wait_family", owned ? json(WAIT_FAMILY) : json()},
                {"sent_to_game", false},
                {"game_tested", false}};
    }

    json base_receipt(const json& observed_at) const {
        json out = json::object();
        put_member(out, "direct_accept_supported", false);
        put_member(out, "flow", FLOW);
        put_member(out, "observed_at", observed_at);
        put_member(out, "offer_scope", scope_);
        put_member(out, "pid", value_of(frame_, "pid"));
        put_member(out, "source_revision", hash_);
        return out;
    }

    // The first fresh typed accepted proof of the receipt's instance,
    // observed strictly after the receipt.
    json accepted_proof() const {
        const json& scope = value_of(receipt_, "offer_scope");
        for (const json* row : card_records(snapshot_, "state_proofs")) {
            const json& proof = *row;
            const bool same_scope = std::all_of(std::begin(CARD_SCOPE_KEYS), std::end(CARD_SCOPE_KEYS), [&](std::string_view key) {
                return card_same_text(value_of(proof, key), value_of(scope, key));
            });
            if (text_is(proof, "state", "accepted") && flag_is_true(proof, "confirmed") && same_scope && text_is(proof, "source", CARD_QUEST_SOURCE) &&
                text_is(proof, "basis", CARD_ACCEPTED_BASIS) && !is_blank(value_of(proof, "accept_time")) &&
                card_fresh(value_of(proof, "observed_at"), now_) && card_source_digests(data_root_, proof) &&
                card_later(value_of(proof, "observed_at"), value_of(receipt_, "observed_at"))) {
                return proof;
            }
        }
        return nullptr;
    }

    // The closed map opened once, through the offer's quest autoplay; the
    // wait while that open is unconfirmed or unavailable.
    json open_map(const json& offer, bool has_receipt) {
        const json& map = map_;
        if (value_of(map, "pid") != value_of(frame_, "pid")) return wait("map_quest_card_map_pid_changed");
        if (has_receipt) return wait("map_quest_card_open_effect_unconfirmed_no_resend");
        json answer = quest_autoplay::plan_offer_autoplay(data_root_, map, offer, nullptr, now_);
        if (text_is(answer, "status", "action") && text_is(value_of(answer, "action"), "role", "map.open")) {
            const json* captured = base::find_member(map, "captured_at");
            if (captured == nullptr) throw ValueRefusal("map capture time missing");
            json next = base_receipt(*captured);
            next["stage"] = "open_sent";
            next["map_receipt"] = value_of(answer, "next_receipt");
            answer["next_receipt"] = std::move(next);
            if (!answer["evidence"].is_object()) answer["evidence"] = json::object();
            answer["evidence"]["direct_accept_supported"] = false;
            answer["sent_to_game"] = false;
            answer["game_tested"] = false;
            answer["wait_kind"] = nullptr;
            answer["wait_family"] = nullptr;
            return answer;
        }
        return wait("current_source_map_open_unavailable", "detail", answer);
    }

    json plan() {
        // 1. Only the acceptance of a waiting quest.
        if (!text_is(node_, "op", "dialogue.accept")) return wait("map_quest_card_only_pre_accept_candidate");
        const json& given = value_of(value_of(node_, "params"), "quest_id");
        const json& quest = given.is_null() ? value_of(node_, "quest_id") : given;
        // 2-3. The game process, and no other flow's receipt.
        if (!card_positive_integer(value_of(frame_, "pid"))) return wait("current_map_card_pid_required");
        const bool has_receipt = !receipt_.is_null();
        if (has_receipt && !text_is(receipt_, "flow", FLOW)) return wait("existing_unknown_native_or_direct_intent_preserved");
        hash_ = observer::source_hash(data_root_);
        // 4. The receipt is still this process's, source's, quest's and owner's.
        if (has_receipt) {
            const json& stored = value_of(receipt_, "offer_scope");
            const json& stored_pid = value_of(receipt_, "pid");
            if (!stored_pid.is_null() && stored_pid != value_of(frame_, "pid")) return wait("map_quest_card_receipt_pid_changed");
            if (!text_is(receipt_, "source_revision", hash_)) return wait("map_quest_card_receipt_source_changed");
            if (!card_same_text(value_of(stored, "quest_id"), quest)) return wait("map_quest_card_receipt_quest_changed");
            for (std::size_t i = 0; i < std::size(CARD_OWNER_KEYS); ++i) {
                if (!card_same_text(snapshot_owner(i), value_of(stored, CARD_OWNER_KEYS[i]))) return wait("map_quest_card_owner_changed");
            }
            // 5. Accepted, by the typed quest state only.
            const json proof = accepted_proof();
            if (!proof.is_null()) {
                return {{"status", "accepted"},       {"action", nullptr},        {"wait_reason", nullptr}, {"next_receipt", receipt_},
                        {"evidence", proof},           {"wait_kind", nullptr},     {"wait_family", nullptr}, {"sent_to_game", false},
                        {"game_tested", false}};
            }
            if (stage() == "autoplay_sent") return wait("native_map_card_autoplay_sent_accept_effect_unconfirmed_no_resend");
        }
        // 6. The one fresh, verified waiting instance.
        std::vector<const json*> offers;
        for (const json* row : card_records(snapshot_, "offers")) {
            if (card_same_text(value_of(*row, "quest_id"), quest)) offers.push_back(row);
        }
        if (offers.size() != 1) return wait("current_unique_waiting_quest_instance_required");
        const json& offer = *offers.front();
        if (!flag_is_true(offer, "confirmed") || !flag_is_true(offer, "eligible") || !flag_is_true(offer, "eligibility_verified") ||
            !flag_is_true(offer, "conditions_met") || !text_is(offer, "source", CARD_QUEST_SOURCE) || !text_is(offer, "basis", CARD_OFFER_BASIS) ||
            !card_positive_integer(value_of(offer, "instance_id")) || !card_fresh(value_of(offer, "observed_at"), now_)) {
            return wait("verified_fresh_waiting_quest_instance_required");
        }
        // 7. Its owner, and the instance this flow set out to accept.
        scope_ = json::object();
        for (const std::string_view key : CARD_SCOPE_KEYS) put_member(scope_, key, value_of(offer, key));
        for (std::size_t i = 0; i < std::size(CARD_OWNER_KEYS); ++i) {
            const json& owner = value_of(scope_, CARD_OWNER_KEYS[i]);
            if (!card_same_text(snapshot_owner(i), owner) || !card_same_text(value_of(frame_, CARD_OWNER_KEYS[i]), owner)) {
                return wait("map_quest_card_offer_owner_changed");
            }
        }
        if (has_receipt && value_of(receipt_, "offer_scope") != scope_) return wait("map_quest_card_waiting_instance_replaced");

        // 9. A closed map: open it once through the quest autoplay.
        if (value_of(map_, "map_visible") == json(false)) return open_map(offer, has_receipt);

        // 10. The card observation of this frame, process and owner.
        const json& current = value_of(snapshot_, "current_map_accept");
        const json& observed_at = value_of(current, "observed_at");
        if (!flag_is_true(current, "confirmed") || !text_is(current, "source", observer::SOURCE) || !text_is(current, "source_revision", hash_) ||
            !card_fresh(observed_at, now_)) {
            return wait("current_source_map_quest_panel_required");
        }
        if (value_of(current, "pid") != value_of(frame_, "pid")) return wait("current_map_card_pid_changed");
        for (const std::string_view key : CARD_OWNER_KEYS) {
            if (!card_same_text(value_of(current, key), value_of(scope_, key))) return wait("current_map_card_owner_changed");
        }
        const json& frame_id = value_of(current, "frame_id");
        const json& epoch = value_of(current, "input_epoch");
        if (is_blank(frame_id) || frame_id != value_of(frame_, "frame_id") || value_of(current, "window_signature") != value_of(frame_, "window_signature") ||
            is_blank(epoch) || epoch != value_of(value_of(frame_, "input_owner"), "epoch")) {
            return wait("current_map_card_frame_or_input_epoch_changed");
        }
        if (!card_source_digests(data_root_, offer)) return wait("current_offer_map_source_revision_changed");
        if (!flag_is_true(current, "map_panel_visible")) return wait("current_map_quest_panel_not_visible");
        // 11. A sent input's effect is judged on a later observation only.
        const std::string& sent = stage();
        if (card_listed(sent, CARD_SENT_STAGES) && !card_later(observed_at, value_of(receipt_, "observed_at"))) {
            return wait("map_card_strict_later_successor_required");
        }
        // 12. The part-time job category.
        if (value_of(current, "current_category") != json(observer::ARBEIT_CATEGORY)) {
            if (sent == "category_sent") return wait("map_arbeit_category_effect_unconfirmed_no_resend");
            const json& candidate = value_of(current, "category_candidate");
            if (!candidate.is_object()) return wait("current_map_arbeit_category_input_unavailable", "detail", value_of(current, "category_missing"));
            return pointer_step(current, candidate, "category");
        }
        // 13. The instance's one card.
        const json* card = nullptr;
        int found = 0;
        const json& instance = value_of(scope_, "instance_id");
        for (const json& row : array_or_empty(value_of(current, "cards"))) {
            card_index(row);
            if (value_of(row, "instance_id") == instance) {
                card = &row;
                ++found;
            }
        }
        if (found != 1) return wait("current_exact_waiting_instance_card_not_in_list");
        // 14. A list laying itself out shows nothing to press.
        const json& transient = value_of(current, "transient");
        const json& flags = value_of(transient, "flags");
        if (text_is(transient, "kind", "collection_layout_updating") && text_is(transient, "source", "current_collection_update_flags") &&
            (flag_is_true(flags, "needDataUpdate") || flag_is_true(flags, "needLayoutUpdate"))) {
            if (card_listed(sent, CARD_LAYOUT_OWNED_STAGES)) return wait("map_card_owned_layout_update_pending", "transient", transient);
            return wait("current_map_card_layout_update_pending", "transient", transient);
        }
        // 15. Cards this flow never presses.
        if (value_of(*card, "arbeit_type") == json(observer::MEMBERSHIP_ARBEIT_TYPE)) return wait("membership_purchase_card_is_not_allowed");
        for (const char* key : {"accepted", "time_over", "cleared", "auto_playing"}) {
            if (flag_is_true(*card, key)) return wait("current_card_state_requires_separate_quest_effect");
        }
        const json& index = card_index(*card);
        // 16. An unfold not yet seen.
        if (sent == "unfold_sent" && flag_is_true(*card, "folded")) return wait("map_card_unfold_effect_unconfirmed_no_resend");
        // 17. A notch not yet seen to move the list.
        const bool rendered = flag_is_true(*card, "rendered");
        if (sent == "scroll_sent" && !rendered) {
            const json& before = value_of(receipt_, "scroll_observation");
            const json& after = value_of(current, "scroll_observation");
            if (!before.is_object() || !after.is_object() || value_of(before, "model_revision") != value_of(after, "model_revision")) {
                return wait("map_card_scroll_model_changed_pending_preserved");
            }
            if (!card_scroll_moved(before, after, value_of(receipt_, "target_model_index"), value_of(receipt_, "scroll_delta"), hash_)) {
                return wait("map_card_scroll_effect_unconfirmed_no_resend");
            }
        }
        // 18. Off screen: one notch toward it.
        if (!rendered) {
            const auto rows = card_candidates_at(value_of(current, "scroll_candidates"), index);
            if (rows.size() != 1) return wait("current_map_card_scroll_receiver_unavailable", "detail", value_of(current, "scroll_missing"));
            return pointer_step(current, *rows.front(), "scroll");
        }
        // 19. Folded: unfold it.
        if (flag_is_true(*card, "folded")) {
            const auto rows = card_candidates_at(value_of(current, "unfold_candidates"), index);
            if (rows.size() != 1) return wait("current_card_unfold_registered_receiver_unavailable", "detail", value_of(*card, "unfold_missing"));
            return pointer_step(current, *rows.front(), "unfold");
        }
        // 20. Its autoplay button.
        if (!flag_is_true(*card, "input_ready")) return wait("current_map_card_input_not_ready", "detail", value_of(*card, "input_missing"));
        const auto rows = card_candidates_at(value_of(current, "candidates"), index);
        if (rows.size() != 1) return wait("current_unique_map_card_button_required");
        return pointer_step(current, *rows.front(), "autoplay");
    }

    json pointer_step(const json& current, const json& candidate, const std::string& step) {
        const std::string& sent = stage();
        // 1. A finished real input is no probe of the new target (the frame
        // is copied only when it carries one).
        json finished;
        if (card_listed(sent, CARD_SENT_STAGES) && frame_.is_object() &&
            (frame_.contains("pointer_probe_receipt") || frame_.contains("pending_input"))) {
            finished = frame_;
            finished.erase("pointer_probe_receipt");
            finished.erase("pending_input");
        }
        const json& frame = finished.is_null() ? frame_ : finished;
        // 2. A sent probe the game has not reported yet.
        if (sent == step + "_probe_sent") {
            const json& context = value_of(value_of(receipt_, "pointer_binding"), "probe_context");
            std::vector<const json*> pending;
            for (const json& entry : array_or_empty(value_of(current, "pointer_progress"))) {
                if (text_is(entry, "kind", "pointer_probe_cache_pending") && text_is(entry, "stage", step) && value_of(entry, "offer_scope") == scope_ &&
                    !is_blank(value_of(context, "scene_signature")) && value_of(entry, "scene_signature") == value_of(context, "scene_signature") &&
                    value_of(entry, "input_epoch") == value_of(context, "input_epoch")) {
                    pending.push_back(&entry);
                }
            }
            if (pending.size() == 1) return wait("map_card_owned_probe_cache_pending", "detail", *pending.front());
        }
        // 3. The pointer protocol: a probe, or the verified input after one.
        // A notch's semantic state holds its scroll observation, which the
        // protocol and the receipt read where it lies in the candidate.
        const bool notch = step == "scroll";
        thread_local KeptCardBinding kept;
        std::shared_ptr<const json> shared = kept.take(data_root_, step, candidate, scope_, frame, current);
        if (!shared) {
            // Only what the protocol reads of the window's record, so that a
            // long card list is not copied for each step; the window's
            // pointer state is read where it lies.
            json typed = json::object();
            for (const char* key : {"source_hash", "details", "window_id", "ui_pointer"}) {
                if (const json* member = base::find_member(current, key)) typed[key] = *member;
            }
            typed["target_id"] = value_of(candidate, "target_id");
            typed["ui_type"] = CARD_UI_TYPE;
            const json* observation = notch ? &notch_observation(candidate) : nullptr;
            typed["pointer_semantics"] = pointer_semantics(candidate, scope_, step, notch);
            quest_ui_actions::PointerRecordParts parts;
            if (const json* state = base::find_member(current, "pointer_state")) parts.pointer_state = state;
            if (notch) {
                parts.semantic_key = "scroll_observation";
                parts.semantic_member = observation;
            }
            json made = quest_ui_actions::prepare_pointer_proposal(data_root_, candidate, typed, frame, parts);
            json& made_context = made["probe_context"];
            made_context["source_guard_kind"] = observer::GUARD_KIND;
            made_context["map_quest_card_scope"] = scope_;
            shared = std::make_shared<const json>(std::move(made));
            kept.keep(data_root_, shared);
        }
        const json& binding = *shared;
        const json& context = value_of(binding, "probe_context");
        const bool probe = text_is(binding, "input_kind", "pointer_probe");
        // 4. The input row and the receipt it leaves.
        const std::string phase = step + (probe ? "_probe_sent" : "_sent");
        const auto rect = four_numbers(value_of(candidate, "rect_client"));
        if (!rect) throw ValueRefusal("map card candidate rectangle missing");
        const auto [x, y, width, height] = *rect;
        json safe;
        if (const auto bounds = four_numbers(value_of(value_of(frame, "current_context"), "safe_rect"))) {
            const auto [left, top, right, bottom] = *bounds;
            safe = {left, top, right - left, bottom - top};
        } else {
            const auto client = four_numbers(value_of(frame, "physical_client_rect"));
            if (!client) throw ValueRefusal("map card frame client rectangle missing");
            safe = {0, 0, (*client)[2] - (*client)[0], (*client)[3] - (*client)[1]};
        }
        // Member by member and in key order (each is appended, unsearched),
        // as this is planned on every observation.
        json action = json::object();
        put_member(action, "delta", value_of(binding, "delta"));
        put_member(action, "input_epoch", value_of(context, "input_epoch"));
        put_member(action, "kind", value_of(binding, "input_kind"));
        put_member(action, "point", value_of(binding, "point_client"));
        if (!probe) put_member(action, "pointer_verified", value_of(binding, "pointer_verified"));
        put_member(action, "receipt_phase", phase);
        put_member(action, "role", value_of(candidate, "target_id"));
        put_member(action, "safe_rect", std::move(safe));
        put_member(action, "safe_rect_format", SAFE_RECT_FORMAT);
        put_member(action, "source_rect", {x, y, x + width, y + height});
        json next = base_receipt(value_of(current, "observed_at"));
        put_member(next, "card_index", value_of(candidate, "index"));
        put_member(next, "pid", value_of(current, "pid"));
        // A notch's observation is written into the receipt where it is kept.
        if (!notch) put_member(next, "scroll_observation", value_of(candidate, "scroll_observation"));
        put_member(next, "scroll_delta", value_of(candidate, "delta"));
        put_member(next, "stage", phase);
        put_member(next, "target_model_index", value_of(candidate, "model_index"));
        json evidence = json::object();
        put_member(evidence, "action_scope", ACTION_SCOPE);
        put_member(evidence, "callback", value_of(candidate, "callback"));
        put_member(evidence, "direct_accept_supported", false);
        put_member(evidence, "instance_id", value_of(scope_, "instance_id"));
        put_member(evidence, "quest_id", value_of(scope_, "quest_id"));
        put_member(evidence, "source", observer::SOURCE);
        json out = json::object();
        put_member(out, "action", std::move(action));
        put_member(out, "evidence", std::move(evidence));
        put_member(out, "game_tested", false);
        put_member(out, "next_receipt", std::move(next));
        put_member(out, "sent_to_game", false);
        put_member(out, "status", "action");
        put_member(out, "wait_family", nullptr);
        put_member(out, "wait_kind", nullptr);
        put_member(out, "wait_reason", nullptr);
        // The action's probe context and binding and the receipt's binding
        // are this one record, written in where the step is kept.
        binding_ = std::move(shared);
        if (notch) scroll_observation_ = &notch_observation(candidate);
        return out;
    }
};

}  // namespace

bool scroll_moved(const std::filesystem::path& data_root, const json& before, const json& after, const json& target_model_index, const json& delta) {
    return card_scroll_moved(before, after, target_model_index, delta, observer::source_hash(data_root));
}

json plan_map_quest_accept(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& frame, const json& receipt,
                           std::optional<base::WallTime> now) {
    return CardPlan(data_root, node, snapshot, value_of(snapshot, "map"), frame, receipt).run(now).written();
}

BoundStep plan_map_quest_step(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& map, const json& frame,
                              const json& receipt, std::optional<base::WallTime> now) {
    return CardPlan(data_root, node, snapshot, map, frame, receipt).run(now);
}

}  // namespace torvek2::map_quest_accept
