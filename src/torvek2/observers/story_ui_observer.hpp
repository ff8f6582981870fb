#pragma once
// The typed projection of the game's story box: its pages, its page state
// and the one control the current stage of paging needs, read over an open
// quest UI session. It reads, verifies and reports; it sends nothing and
// decides nothing about the quest.
//
// StoryView is an EscapeView whose class shapes and code pins come from the
// story data file (`SOURCE_REF`) instead of the escape source. The small
// functions every story reader shares (the occurrence scope, the digest of
// a value and the planner receipt of a frame) live here too.
//
// Not-ready or changing game state is MapReadPending (observe again);
// changed shapes, code or impossible values are MemoryValueError.
//
// What the planners make of a read (the binding to the node's objective,
// the proposal, the inventory navigation, the pointer guard and the
// per-tick provider) is theirs: planners/story_ui_provider.hpp.
//
// Threads: the shared functions are pure (story_source locks its cache);
// a view belongs to the thread of its session and lives for one read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/escape_view.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace mini_torvek {
struct CharacterContext;
}

namespace torvek2::story_ui {

struct StoryUIRead;  // story_ui_read.hpp

inline constexpr std::string_view SOURCE_REF = "data/arbeit-story-ui.json";

// The occurrence scope of a story goal, in this order.
inline constexpr std::array<std::string_view, 7> SCOPE = {"quest_id",   "instance_id",     "accept_time",       "step_id",
                                                          "step_index", "objective_index", "process_started_at"};

inline constexpr std::int64_t PAGE_LIMIT = 128;
inline constexpr std::uint64_t PAGE_ARRAY_LIMIT = 256;
inline constexpr std::int64_t STRING_LIMIT = 16384;
inline constexpr int PAGE_LIST_CLASS_WALK = 5;
inline constexpr int STORY_BASE_CLASS_WALK = 12;
inline constexpr std::int32_t PARENT_FIELD_MIN = 16;
inline constexpr std::int32_t PARENT_FIELD_MAX = 512;

inline constexpr std::string_view STORY_BASE = "MMMLStackableUIInstanceBase`2";
inline constexpr std::string_view STORY_UI_TYPE = "StoryBoxUIInstance";
inline constexpr std::string_view ONE_PAGE_WAIT = "single_story_page_waits_current_native_timer_or_finish_effect";

inline constexpr std::string_view MSG_VERSION = "story UI source/transport revision changed";
inline constexpr std::string_view MSG_STRING_ABSENT = "current story string absent";
inline constexpr std::string_view MSG_STRING_TYPE = "current story string type changed";
inline constexpr std::string_view MSG_STRING_LENGTH = "current story string exceeds bounded length";
inline constexpr std::string_view MSG_PAGES_TYPE = "current StoryBox pages collection type changed";
inline constexpr std::string_view MSG_PAGE_FIELDS = "current StoryBox page list fields unavailable";
inline constexpr std::string_view MSG_PAGE_FIELD_TYPES = "current StoryBox list field types changed";
inline constexpr std::string_view MSG_PAGE_BOUND = "current StoryBox pages empty or outside bound";
inline constexpr std::string_view MSG_PAGE_LAYOUT = "current story page value layout changed";
inline constexpr std::string_view MSG_PAGE_INTERVAL = "current story page interval invalid";
inline constexpr std::string_view MSG_PARENT = "current story generic UI parent changed";
inline constexpr std::string_view MSG_PARENT_LAYOUT = "current story closed parent reference layout changed";
inline constexpr std::string_view MSG_HANDLE_STATE = "current story handle/state unavailable";
inline constexpr std::string_view MSG_DATA_ELEMENT = "current StoryBox data element unavailable";
inline constexpr std::string_view MSG_MODEL_STATE = "current StoryBox model/page state mismatch";
inline constexpr std::string_view MSG_CALLBACK = "current story callback unavailable";
inline constexpr std::string_view MSG_CONTROL = "current exact story callback control absent or ambiguous";
inline constexpr std::string_view MSG_BODY_REGISTRATION = "current StoryBox body click registration missing";
inline constexpr std::string_view MSG_BODY_CALLBACK = "current StoryBox body callback changed";
inline constexpr std::string_view MSG_GRAPHIC_SLOT = "current story graphic/slot ownership differs";
inline constexpr std::string_view MSG_BUTTON = "current StoryBox source button unavailable";

// The inventory navigation source the story file pins (path and SHA-256 of
// its bytes), checked whenever the story file is loaded.
inline constexpr std::string_view NAVIGATION_SOURCE_REF = "data/r7-inventory-navigation/source.json";
inline constexpr std::string_view MSG_NAVIGATION_PIN = "story UI inventory navigation source pin differs";

// The quest fake item's detail card.
inline constexpr std::uint64_t CARD_BUTTON_LIMIT = 128;
inline constexpr std::string_view CARD_UI_KIND = "quest_fake_item_card";
// The pinned method the card's Use delegate must call.
inline constexpr std::string_view USE_CLICK_OWNER = "DetailCardUIButtonElementControl";
inline constexpr std::string_view USE_CLICK_METHOD = "OnClickButton";
inline constexpr std::string_view MSG_CARD_INACTIVE = "current fake item card not active:";
inline constexpr std::string_view MSG_CARD_UNSTABLE = "current fake item card unstable:";
inline constexpr std::string_view MSG_CARD_REPLACEMENT = "current fake item card replacement pending";
inline constexpr std::string_view MSG_CARD_HANDLER = "current fake item handler targets another card";
inline constexpr std::string_view MSG_CARD_GROUP = "current fake item button group differs";
inline constexpr std::string_view MSG_USE_CONTROL = "current exact fake item Use control absent or ambiguous";
inline constexpr std::string_view MSG_USE_ENUM = "current Use element enum mismatch";
inline constexpr std::string_view MSG_USE_DISABLED_REASON = "current fake item Use control has disabled reason";
inline constexpr std::string_view MSG_USE_DISABLED = "current fake item button disabled";
inline constexpr std::string_view MSG_USE_EXTRA_CALLBACK = "current fake item Use has an additional callback";
inline constexpr std::string_view MSG_USE_MULTICAST = "current fake item Use callback multicast changed";
inline constexpr std::string_view MSG_USE_CALLBACK = "current exact fake item OnClick callback changed";

// The story data file below `data_root`, read once per root (a failed read
// is not kept), with the digest of its bytes. Its
// `inventory_navigation_source` must name NAVIGATION_SOURCE_REF with the
// SHA-256 of that file's bytes below the same root (MemoryValueError
// MSG_NAVIGATION_PIN).
RootDocument story_source(const std::filesystem::path& data_root);

// The SHA-256 (lower-case hex) of the value's JSON text: sorted keys, ","
// and ":" without spaces, non-ASCII characters written as themselves.
std::string digest(const nlohmann::json& value);

// The planner receipt of a frame: its `pending_input`'s `planner_receipt`,
// else its `receipt`, else the pending record itself (an empty record when
// the frame has none).
nlohmann::json planner_receipt(const nlohmann::json& frame);

// The node's one current owned objective occurrence among the frame's
// `objective_programs` (the frame's own row, so the frame must outlive it)
// and its operands normalized with the node as the expected scope (shared
// with the kept normalisation, not copied); the operation must be a story
// or item one (MemoryValueError MSG_ONE_PROGRAM, MSG_DEFINITION_INCOMPLETE
// and the operands' gaps). The operands are checked against the source
// schema below `data_root`.
inline constexpr std::string_view MSG_ONE_PROGRAM = "one current typed story/item objective occurrence required";
inline constexpr std::string_view MSG_DEFINITION_INCOMPLETE = "current typed story/item definition incomplete:";
struct CurrentProgram {
    const nlohmann::json& program;
    std::shared_ptr<const nlohmann::json> normalized;
    const nlohmann::json& operands() const { return *normalized; }
};
CurrentProgram current_program(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& frame);

// The card shown, or the item operands, are not the objective's fake item.
inline constexpr std::string_view MSG_CARD_MISMATCH = "current_fake_item_card_definition_mismatch";

// The story observer's read session: the quest UI session of the game
// process with the story file's class shapes first and the active UI
// instances of a screen.
inline constexpr std::string_view MSG_SINGLETON_ABSENT = "current presentation singleton absent";
inline constexpr std::string_view MSG_INSTANCE_SHAPE = "current UI instance source shape differs";
inline constexpr std::string_view MSG_AMBIGUOUS_TYPE = "ambiguous story source type ";
inline constexpr std::string_view MSG_MMML_REVISION = "current StoryBox MMML source revision changed";
inline constexpr std::string_view MSG_CHARACTER_CHANGED = "current story character changed";
inline constexpr std::string_view MSG_UI_AMBIGUOUS = "current story/card UI ambiguous";
inline constexpr std::string_view MSG_INVENTORY_AMBIGUOUS = "current inventory instance ambiguous";
inline constexpr std::string_view MSG_HUD_AMBIGUOUS = "current inventory HUD entry ambiguous";
inline constexpr std::string_view MSG_ROOT_CHANGED = "current story root changed during observation";
inline constexpr std::string_view MSG_WRONG_GUARD = "wrong story input guard domain";
inline constexpr std::string_view MSG_NODE_CHANGED = "current story input node changed";
inline constexpr std::string_view MSG_STAGE_CHANGED = "current story callback stage changed";
inline constexpr std::string_view MSG_PID_REQUIRED = "bound story UI PID required";
inline constexpr std::string_view MSG_LIFETIME_CHANGED = "current story process lifetime changed";
inline constexpr std::string_view MSG_TRANSPORT_DISABLED = "story UI read transport disabled";
inline constexpr std::string_view RECORD_SOURCE = "current-rooted-story-item-ui";

class StoryUISession : public quest_ui_actions::QuestUIActionSession {
public:
    using QuestUIActionSession::QuestUIActionSession;

    // The story file's one class row of that name (and namespace, when
    // given); MemoryValueError MSG_AMBIGUOUS_TYPE and the name for two rows;
    // none: the quest UI session's own resolution. The session's own reads
    // (control geometry, pointer state) keep their pinned shapes: the story
    // file declares only the members the story views read.
    const nlohmann::json& story_shape(const std::string& name, const std::optional<std::string>& ns = std::nullopt);
    // The active instances of the UI class `name` (handle status 2, the
    // instance's class exactly `name` of the shape's namespace; a derived
    // class does not count), in the handle table's order. `shape` is the
    // class row to match; its name must be
    // `name` and its namespace a text (MemoryValueError MSG_INSTANCE_SHAPE).
    // `shape` default: story_shape(name).
    // MapReadPending MSG_SINGLETON_ABSENT while the presentation singleton
    // is not there.
    std::vector<std::uint64_t> current_instances(const std::string& name, const nlohmann::json* shape = nullptr);
    // The MMML layout of a UI handle.
    nlohmann::json story_layout(std::uint64_t handle);
    // The UI map's MMML range of the client's resource file against its
    // pinned digest. The range is confined to the executable's folder
    // (relative path, no link leading out, 1 to 8 MiB from a non-negative
    // offset) before anything is read; any refusal, short read or other
    // digest is MemoryValueError MSG_MMML_REVISION.
    void verify_mmml();
    // The current story UI of the frame's `story_ui_node`, in three steps
    // that the planner's current_story_ui takes in turn:
    // - observe_story_ui: the character root (its character the frame's),
    //   the source checks, then the node's one story box, else its one
    //   quest fake item card, else the one inventory window or HUD entry
    //   towards the card, else an absent record; an inventory window's read
    //   is left in `window` for the planner to navigate from;
    // - record_story_ui: the record stamped with its source, the frame's
    //   identity and the time of the read;
    // - confirm_story_ui: the character root read again and every guarded
    //   range re-read (MapReadPending MSG_ROOT_CHANGED, or the guard's).
    StoryUIRead observe_story_ui(const nlohmann::json& frame);
    nlohmann::json record_story_ui(nlohmann::json record, const nlohmann::json& frame);
    void confirm_story_ui(const StoryUIRead& read);

private:
    // The character root of the process and its character id.
    std::pair<mini_torvek::CharacterContext, std::string> character_root();

    std::shared_ptr<const nlohmann::json> story_document_;
};

class StoryView : public material_escape::EscapeView {
public:
    // MemoryValueError MSG_VERSION when the story file pins another client
    // build than the session's plan.
    explicit StoryView(quest_ui_actions::QuestUIActionSession& session);

    // The text of a System.String (at most STRING_LIMIT UTF-16 units).
    std::string text(std::uint64_t pointer);
    // The pages {content, stay_interval} of a story box's page list.
    nlohmann::json pages(std::uint64_t pointer);
    // (UI handle, UI state) of a story box instance.
    std::pair<std::uint64_t, std::uint64_t> story_parent(std::uint64_t ui);
    // The story box record of the instance at `ui`: its pages, its stage
    // (`reveal`, `next`, `close`, or "timer_wait" for a one-page box), the
    // pointer semantics and, but for a one-page box, the stage's one control
    // candidate with its client geometry, its window and the pointer state.
    nlohmann::json story(std::uint64_t ui, const nlohmann::json& frame);
    // The card record of the quest fake item detail card at `ui`: its fake
    // item, its one Use button (under the story file's `use_button_value`)
    // with the button's client geometry, and the single-cast Use delegate
    // that must call the pinned click handler on that element.
    nlohmann::json fake_item_card(std::uint64_t ui, const nlohmann::json& frame);

    // The story data file's source reference: its path, "#" and its label.
    std::string story_ref() const;

protected:
    // A view over another document standing for the story file (the
    // inventory navigation's, whose classes extend the story file's), at
    // `ref` under the engine root; MSG_VERSION as above.
    StoryView(quest_ui_actions::QuestUIActionSession& session, const RootDocument& document, std::string_view ref);
};

// The pointer guard's view of a story session: the scene reader below
// reads through it.
class StoryScene final : public quest_ui_actions::PointerSceneSession {
public:
    explicit StoryScene(std::unique_ptr<StoryUISession> session);
    ~StoryScene() override;
    std::uint32_t process_id() const override { return pid_; }
    std::string process_started_at() const override { return started_at_; }
    std::filesystem::path data_root() const override;
    nlohmann::json current_layout(const std::string& target_id) override;
    nlohmann::json attach_current_geometry(nlohmann::json snapshot, const nlohmann::json& frame) override;
    void assert_stable() override;
    StoryUISession& session() { return *session_; }

private:
    std::unique_ptr<StoryUISession> session_;
    std::uint32_t pid_ = 0;
    std::string started_at_;
};

// Opens the story session on a game process.
using StorySessionFactory = std::function<std::unique_ptr<StoryUISession>(std::uint32_t pid)>;
// The engine's own: a StoryUISession with these sources (the engine's when empty).
StorySessionFactory story_session_factory(mini_torvek::ReadSources sources = {});

}  // namespace torvek2::story_ui
