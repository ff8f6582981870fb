#pragma once
// The server's replicated copy of the story box pages, read from the
// character's singular replicated entity over an open story session: what
// stands in for the literal page comparison when a story objective's pages
// carry localization tokens. Nothing here resolves a token, supplies a
// default the server did not send, or calls a game function.
//
// Threads: a view belongs to the thread of its session and lives for one
// read; the source functions load the pins file once (under the root
// document cache's lock).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/ui/root_documents.hpp"

namespace mini_torvek {
class Reader;
struct CharacterContext;
}
namespace torvek2::quest_ui_actions {
class QuestUIActionSession;
}

namespace torvek2::story_read {

inline constexpr std::string_view SOURCE_REF = "data/r6-story-read/source-pins.json";
inline constexpr std::string_view SOURCE_NAME = "current_root_StoryBoxReplicated_server_pages";
inline constexpr std::int64_t PAGE_LIMIT = 128;
inline constexpr std::uint64_t PAGE_ARRAY_LIMIT = 256;

inline constexpr std::string_view MSG_REVISION = "current replicated story source revision changed";
inline constexpr std::string_view MSG_DEPENDENCY = "packaged story/server page source dependency differs";
inline constexpr std::string_view MSG_OBJECT = "current replicated story object changed:";
inline constexpr std::string_view MSG_TRANSFER = "current story page transfer method changed";
inline constexpr std::string_view MSG_SINGLETON = "story and character singleton differ";
inline constexpr std::string_view MSG_NOT_PRESENT = "current replicated StoryBox is not present";
inline constexpr std::string_view MSG_COLLECTION = "current replicated story collection changed";
inline constexpr std::string_view MSG_COLLECTION_LAYOUT = "current replicated story collection layout changed";
inline constexpr std::string_view MSG_PAGES_BOUND = "current replicated story pages absent or unbounded";
inline constexpr std::string_view MSG_PAGE_LAYOUT = "current replicated story page layout changed";
inline constexpr std::string_view MSG_INTERVAL = "current server StoryBox interval invalid";

// The replicated story pins file below `data_root` (loaded once per root; a
// failed load is not kept).
RootDocument source(const std::filesystem::path& data_root);

// The revision label of the pins file below `data_root`.
std::string source_label(const std::filesystem::path& data_root);

// The server's replicated story pages, read from the character's singular
// replicated entity over an open story session. Every class is checked
// against the pins file's own shape, whatever the session checked before
// under another file's. Not-ready state is MapReadPending, a changed shape,
// code or impossible value MemoryValueError.
class StoryReadView {
public:
    // MemoryValueError MSG_REVISION when the pins name another client build
    // than the session's plan, MSG_DEPENDENCY when the story data file names
    // other pins.
    explicit StoryReadView(quest_ui_actions::QuestUIActionSession& session);

    // The first row of that name in the pins file (MemoryValueError when
    // there is none).
    const nlohmann::json& shape(const std::string& name) const;
    // Member name to offset: the object's class must be exactly the shape's
    // class, its field count and every declared field (index, name, owner,
    // offset, type code) as the shape says.
    const std::map<std::string, std::int32_t>& fields(std::uint64_t pointer, const std::string& name);
    // The address held in a declared field (a watched read).
    std::uint64_t ref(std::uint64_t pointer, const std::string& name, const std::string& field);

    // The replicated story record; `context` is the character root the
    // session read at the start of the observation.
    nlohmann::json read(const nlohmann::json& frame, const mini_torvek::CharacterContext& context);

private:
    const std::map<std::string, std::int32_t>& validated(std::uint64_t klass, const std::string& name);

    quest_ui_actions::QuestUIActionSession& s;
    mini_torvek::Reader& r;
    std::shared_ptr<const nlohmann::json> pins;
    std::map<std::uint64_t, std::map<std::string, std::int32_t>> checked;
};

}  // namespace torvek2::story_read
