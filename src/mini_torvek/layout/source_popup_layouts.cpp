#include "mini_torvek/layout/source_popup_layouts.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/rule_members.hpp"
#include "mini_torvek/layout/source_route_states.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_POPUP_RULE_BYTES = 4u * 1024u * 1024u;
constexpr std::string_view POPUP_FILE = "popup layout file";
constexpr std::int64_t TRAVELLER_SNACK_RECIPE = 336977193;


// The span of a string in one font at one size, rounded to single precision after every addition.
class FontSpan {
public:
    FontSpan(const RuleMembers& font, double size)
        : advance_(font.section("advance")), em_(font.number("em")), size_(size) {}

    double of(std::string_view text) const {
        double total = 0;
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        for (std::size_t i = 0; i < text.size();) {
            char32_t cp = 0;
            const std::size_t n = base::decode_utf8(p + i, p + text.size(), cp);
            if (n == 0) throw LayoutError("popup source text is not UTF-8");
            i += n;
            total = f32(total + f32(advance_.number(std::to_string(static_cast<std::uint32_t>(cp))) * size_ / em_));
        }
        return total;
    }

private:
    RuleMembers advance_;
    double em_;
    double size_;
};

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(at, start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::shared_ptr<const json> popup_source_rules(const RuleDocuments& documents) {
    const auto file = documents.ui_rule_file("popup-layouts", "source-popup-layouts.json", MAX_POPUP_RULE_BYTES, POPUP_FILE);
    const RuleMembers rules(file->json(), std::string(POPUP_FILE));
    if (base::integer_value(rules.at("schema")) != 1 ||
        base::integer_value(rules.section("snack").at("recipe_id")) != TRAVELLER_SNACK_RECIPE) {
        throw LayoutError("current popup source rules unavailable");
    }
    return file->document;
}

PopupTextMeasure popup_text_height(const RuleDocuments& documents, std::string_view text, std::string_view font_name, double size, double width,
                                   double line_height, double maximum) {
    const std::shared_ptr<const json> document = popup_source_rules(documents);
    const RuleMembers font = RuleMembers(*document, std::string(POPUP_FILE)).section("fonts").section(font_name);
    const FontSpan span(font, size);
    const double bound = f32(width + f32(size * 0.01));
    std::vector<double> lines;
    for (std::string_view paragraph : split(text, '\n')) {
        std::string line;
        for (std::string_view word : split(paragraph, ' ')) {
            if (span.of(word) > bound) throw LayoutError("popup source token exceeds its reviewed wrapping width");
            const std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
            if (!line.empty() && span.of(candidate) > bound) {
                lines.push_back(span.of(line));
                line = std::string(word);
            } else {
                line = candidate;
            }
        }
        lines.push_back(span.of(line));
    }
    const double ascender = font.number("ascender");
    const double descender = font.number("descender");
    const double em = font.number("em");
    double height = f32((ascender - descender) * size / em);
    const double stride = f32(f32((ascender - descender + font.number("line_gap")) * size / em) * line_height);
    for (std::size_t n = 1; n < lines.size(); ++n) height = f32(height + stride);
    if (maximum != 0 && height > maximum) throw LayoutError("popup source text requires an unprojected best-fit branch");
    return {height, static_cast<int>(lines.size()), *std::max_element(lines.begin(), lines.end())};
}

std::pair<Rect, json> long_session_quit(const CanvasContext& context, const RuleDocuments& documents) {
    const std::shared_ptr<const json> document = popup_source_rules(documents);
    const RuleMembers rules(*document, std::string(POPUP_FILE));
    const RuleMembers alert = rules.section("long_session");
    const double padding = alert.number("padding");
    const double wrap = alert.number("width") - 2 * padding;
    const json& texts = alert.at("texts");
    if (!texts.is_array()) alert.fault("texts", "must be a list of texts");
    json heights = json::array();
    double sum = 0;
    for (const json& text : texts) {
        if (!text.is_string()) alert.fault("texts", "must be a list of texts");
        const double h =
            popup_text_height(documents, text.get<std::string>(), "Bold", alert.number("font_size"), wrap, alert.number("line_height")).height;
        heights.push_back(h);
        sum += h;
    }
    // text_gap counts once, however many texts there are.
    const double offset = alert.number("top") + padding + sum + alert.number("text_gap") + alert.number("button_gap");
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const Rect visual(safe.center().x - wrap * s / 2, safe.top() + offset * s, wrap * s, alert.number("button_height") * s);
    const double raycast = alert.number("raycast_padding");
    const Rect hit = visual.inset(raycast * s);
    json meta = {{"source", "SystemAlert.UnrecoverableErrorUI -> SafeArea -> ButtonPreset_H56"},
                 {"source_functions", {1719, 210, 167}},
                 {"source_mmml_sha256", rules.at("mmml_sha256")},
                 {"source_branch", alert.at("branch")},
                 {"visual_button_bounds", bounds_metadata(visual)},
                 {"raycast_padding_ui", raycast},
                 {"text_heights_ui", heights},
                 {"source_rule_revision", rules.at("revision")},
                 {"pixel_measurements_used", false},
                 {"runtime_geometry_reads", 0}};
    return {hit, std::move(meta)};
}

SnackBands snack_observation(const CanvasContext& context, const RuleDocuments& documents) {
    const std::shared_ptr<const json> document = popup_source_rules(documents);
    const RuleMembers rules(*document, std::string(POPUP_FILE));
    const RuleMembers snack = rules.section("snack");
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const double panel_width = snack.number("panel_width");
    const double panel_left = context.landscape() ? safe.right() - (panel_width + snack.number("panel_right")) * s
                                                  : safe.center().x - panel_width * s / 2;
    const double text_width = panel_width - snack.number("right_width_subtract");
    const PopupTextMeasure description =
        popup_text_height(documents, snack.text("description"), "Regular", snack.number("description_font_size"), text_width,
                          snack.number("description_line_height"), snack.number("description_max_height"));
    const double detail_gap = snack.number("detail_gap");
    const double right_column = snack.number("title_height") + description.height + snack.number("title_bottom_space") +
                                snack.number("skill_height") + 3 * detail_gap;
    const double header = std::max(snack.number("icon_height"), right_column);
    const std::vector<double> header_padding = snack.numbers("header_padding", 4);  // top, right, bottom, left
    const std::vector<double> scroll_padding = snack.numbers("scroll_padding", 4);
    const double outer_gap = snack.number("outer_gap");
    const double lower = snack.number("footer_height") + snack.number("rate_height") + snack.number("spinner_height");
    const double after_header = scroll_padding[2] + lower + snack.number("materials_height") + 4 * outer_gap;
    const double header_top = safe.bottom() - (after_header + header) * s;
    const Rect title(panel_left + (header_padding[3] + snack.number("icon_width") + snack.number("header_gap")) * s, header_top,
                     text_width * s, snack.number("title_height") * s);
    const double materials_height = snack.number("materials_height") * s;
    const double materials_bottom = safe.bottom() - (scroll_padding[2] + lower + 3 * outer_gap) * s;
    const Rect materials(panel_left, materials_bottom - materials_height, panel_width * s, materials_height);
    auto meta = std::make_shared<const json>(json{
        {"source", "CraftingPanelUI -> CommonFrame_BottomSheet -> flowTop / Area_RequiredIngredientsSection"},
        {"source_functions", {918, 213, 227, 264}},
        {"source_mmml_sha256", rules.at("mmml_sha256")},
        {"source_branch", snack.at("branch")},
        {"source_recipe_id", TRAVELLER_SNACK_RECIPE},
        {"description_height_ui", description.height},
        {"description_lines", description.lines},
        {"header_height_ui", header},
        {"panel_height_ui", after_header + header + scroll_padding[0]},
        {"source_rule_revision", rules.at("revision")},
        {"pixel_measurements_used", false},
        {"runtime_geometry_reads", 0}});
    return {title, materials, std::move(meta)};
}

}  // namespace mini_torvek
