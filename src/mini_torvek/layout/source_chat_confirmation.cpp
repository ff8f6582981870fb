#include "mini_torvek/layout/source_chat_confirmation.hpp"

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/rule_members.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {
constexpr std::size_t MAX_CHAT_RULE_BYTES = 256u * 1024u;
constexpr std::string_view CHAT_FILE = "chat confirmation rule file";
}  // namespace

std::shared_ptr<const json> chat_confirmation_rules(const RuleDocuments& documents) {
    const auto file =
        documents.ui_rule_file("chat-confirmation", "source-chat-confirmation.json", MAX_CHAT_RULE_BYTES, CHAT_FILE);
    const RuleMembers rules(file->json(), std::string(CHAT_FILE));
    if (base::integer_value(rules.at("schema")) != 1 || rules.at("command") != "write_chat") {
        throw LayoutError("chat confirmation source rules unavailable");
    }
    return file->document;
}

RoleGeometries confirmation_records(const CanvasContext& context, const RuleDocuments& documents) {
    const std::shared_ptr<const json> document = chat_confirmation_rules(documents);
    const RuleMembers rules(*document, std::string(CHAT_FILE));
    const Rect safe = context.safe_rect();
    const double width = rules.number("frame_width_ui") * context.scale();
    // The popup's height follows its message, so the whole column is read.
    const std::optional<Rect> column =
        Rect(safe.center().x - width / 2, safe.top(), width, safe.height()).intersection(context.root_rect());
    if (!column) throw LayoutError("chat confirmation parent outside client");
    const auto roi = context.viewport().rect_to_normalized(*column);
    const json meta = {{"normalized_roi", {roi[0], roi[1], roi[2], roi[3]}},
                       {"observation_only", true},
                       {"actuator", false},
                       {"not_a_pointer_target", true},
                       {"confirm_key", rules.text("confirm_key")},
                       {"control_key", "Confirm"},
                       {"source", "ButtonCommonPopup SafeArea/CommonPopupFrame; CommonFrame_Popup"},
                       {"source_rule_revision", rules.at("revision")},
                       {"variable_height_union", true},
                       {"runtime_geometry_reads", 0},
                       {"pixel_measurements_used", false}};
    RoleGeometries rows;
    rows.add("chat.confirm.observe", RoleGeometry(*column, column, true, false, meta));
    return rows;
}

}  // namespace mini_torvek
