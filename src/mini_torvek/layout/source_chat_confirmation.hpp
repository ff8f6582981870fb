#pragma once
// Where the game's chat approval popup is read. When the program writes a
// chat message through the game's command-line tool, the game asks for
// approval in a common popup whose height follows its message; the program
// reads the whole frame column and, when the text matches exactly, approves
// with the key named here, never with a click. The rule file
// `ui-rules/source-chat-confirmation.json` also carries the popup's title,
// message template and confirmation timeout for the confirmation handler.

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// The checked rule document (kept while the file is unchanged; a failed load
// is tried again next time). LayoutError "chat confirmation source rules
// unavailable" unless `schema` is 1 and `command` is "write_chat"; a missing
// or malformed file is a std::runtime_error.
std::shared_ptr<const nlohmann::json> chat_confirmation_rules(const RuleDocuments& documents);

// The single observation row `chat.confirm.observe`.
RoleGeometries confirmation_records(const CanvasContext& context, const RuleDocuments& documents);

}  // namespace mini_torvek
