#include "torvek2/run/implementation_profiles.hpp"

namespace torvek2 {

// The texts of these tables are the inventory itself; they are copied
// verbatim into the reports and read by other reports.
// clang-format off
const std::array<Profile, 20> PROFILES = {{
    {"context.identify", "concrete_planner", "typed character root + source HUD pixels", "read only", "fresh owned identity/HUD", "other canvas profiles need current confirmation"},
    {"quest.offer", "conditional_planner", "typed acceptable collection + native condition and giver joins", "read only", "current exact offer and conditions", "current server eligibility/giver evidence; no inferred offer"},
    {"move.target", "concrete_planner", "typed current map/MMML/markers and exact waiting-instance cards", "map source planner or native card autoplay before acceptance", "current arrival or exact native acceptance with acceptance-prefix skip", "unresolved static targets and current server effects"},
    {"dialogue.accept", "conditional_planner", "typed dialogue/prompt/SelectIndex and owned request component + current giver/offer", "source probe/click with final transaction reread", "strict-later typed acceptance of the saved waiting instance", "current game input/effect unverified; no inferred server action-to-quest mapping"},
    {"quest.accepted", "typed_state", "typed current QuestComponent", "read only", "current instance accept time", "live observation not performed"},
    {"inventory.hold", "concrete_planner", "official bag stacks + current objective semantics + life detail", "preserved gather/processing candidates", "fresh exact bag quantity with lock/reservation scope", "ambiguous item-route join and unsupported supply routes"},
    {"objective.deliver", "conditional_planner", "typed DeliverUI exact NPC or group-only request occurrence + allowed item IDs and quantity", "source item-select then submit with intermediate effects", "same-occurrence native objective effect", "current exact control geometry/raycast and server selection state"},
    {"dialogue.talk", "conditional_planner", "typed dialogue player/prompt + source model events + objective program", "native quest autoplay or owned dialogue action", "same-occurrence native objective effect", "current owned branch and exact control geometry/raycast"},
    {"dialogue.report", "conditional_planner", "typed dialogue player/prompt + source model events + objective program", "NPC travel then exact current request or legacy owned report action", "strict-later same-occurrence native objective or previous-step termination", "current game input/effect unverified; ambiguous request constraints remain unsupported"},
    {"objective.move", "concrete_planner", "typed Channel/Region + pinned region definition + current map converter/terrain", "source map view and projected point planner or native autoplay", "same-occurrence native objective IsAchieved; geometric arrival is approach only", "current operands/map state and native effect; unbundled region assets remain an update boundary"},
    {"objective.inspect", "conditional_planner", "typed objective + current replicated InstantProp generation + rooted HUD callback", "current target projection/approach then source HUD probe/click, or native quest autoplay", "same-occurrence native objective effect", "current unique spawned target/geometry/final-hit; other interaction families remain explicit"},
    {"life.craft", "concrete_planner", "current typed recipe/model/material rows + source recipe/output joins", "field/menu/recipe/quantity/submit with owned result boundary", "same-occurrence native effect or source-material bag goal, plus current UI cleanup", "current geometry/raycast; constrained equipment output and quest fake-item supply"},
    {"life.alter", "concrete_planner", "typed selected recipe/slots/materials/scroll + exact official works/items", "preserved select/travel/register/collect; material child graph", "owned work and current objective proof", "current control raycast and owned close target; live register/collect effects"},
    {"objective.dungeon_clear", "conditional_planner", "typed current objective program + native quest autoplay request", "current quest-instance autoplay callback", "same-occurrence native objective effect", "current source-supported quest autoplay; custom admission actions not invented"},
    {"objective.read_story", "conditional_planner", "typed story definition + rooted server StoryBox pages joined to current UI", "native request to selected-goal UI adoption then reveal/next/close", "same-occurrence native objective effect; page/adoption changes are intermediate", "current owned native target and server/UI page join required; no inferred localization or server quest owner"},
    {"life.gather", "concrete_planner", "typed life detail + 78 pinned route ID joins + current official activity", "preserved selection/nearby tape and restart reconciliation", "owned activity end + current objective proof", "unsupported route domains and unobserved current eligibility/activity"},
    {"objective.unresolved", "conditional_planner", "exact typed current objective; display hint is diagnostic only", "source-bound current native quest autoplay request", "same-occurrence native objective effect", "missing/unsupported typed program remains a named gap"},
    {"quest.step_complete", "typed_state", "source-pinned active QuestComponent step predicate", "read only", "current instance step transition; patch guard", "live observation not performed; historical shortcut excluded"},
    {"reward.claim", "conditional_planner", "current QuestClearUI plus exact ClearedQuests occurrence", "source-owned enabled reward button", "same accept-time reward/completion record", "current native button geometry/raycast and reward dismissal effect"},
    {"quest.completed", "typed_state", "typed completed record + current instance correlation", "read only", "same accept-time reward/completion record", "live observation not performed"},
}};
const std::array<Profile, 1> RUNTIME_PROFILES = {{
    {"objective.use_quest_item", "conditional_planner", "current typed UseQuestFakeItem + exact model/filter/category/source card", "HUD inventory -> owned category/filter/registered scroll -> exact item row -> card Use with fresh pointer guards", "same-occurrence native objective effect; card disappearance is intermediate only", "Current source-owned default subcategory reset; inventory horizontal/custom contexts and UniqueName selection remain; live effect unverified"},
}};
// clang-format on

const Profile* implementation_profile(std::string_view op) {
    for (const Profile& p : PROFILES) {
        if (p.op == op) return &p;
    }
    for (const Profile& p : RUNTIME_PROFILES) {
        if (p.op == op) return &p;
    }
    return nullptr;
}

}  // namespace torvek2
