#include "mini_torvek/layout/source_gather_detail.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t MAX_RULE_BYTES = 8u * 1024u * 1024u;
constexpr std::size_t MAX_REMEMBERED_NODES = 128;

[[noreturn]] void malformed(const std::string& why) {
    throw std::runtime_error("malformed gathering detail rules: " + why);
}

const json& member(const json& object, const std::string& name, const std::string& where) {
    if (!object.is_object()) malformed(where + " must be an object");
    const auto it = object.find(name);
    if (it == object.end()) malformed("missing " + where + "." + name);
    return *it;
}

double number(const json& object, const std::string& name, const std::string& where) {
    const json& v = member(object, name, where);
    if (!v.is_number() || !std::isfinite(v.get<double>())) malformed(where + "." + name + " must be a finite number");
    return v.get<double>();
}

double positive(const json& object, const std::string& name, const std::string& where) {
    const double v = number(object, name, where);
    if (!(v > 0)) malformed(where + "." + name + " must be positive");
    return v;
}

std::string text(const json& object, const std::string& name, const std::string& where) {
    const json& v = member(object, name, where);
    if (!v.is_string()) malformed(where + "." + name + " must be text");
    return v.get<std::string>();
}

struct Font {
    double em = 1, ascender = 0, descender = 0, line_gap = 0;
    std::unordered_map<char32_t, double> advance;
};

struct TextStyle {
    const Font* font = nullptr;
    double font_size = 0;
    bool word_wrap = false;
    double line_height_ratio = 1;
    double min_height = 0;
    double max_width = 0;
    double max_height = 0;  // <= 0: no maximum
};

struct Measure {
    double height;
    double width;  // the widest line's span
    std::int64_t lines;
};

Font read_font(const json& fonts, const std::string& name) {
    const std::string where = "fonts." + name;
    const json& f = member(fonts, name, "fonts");
    Font font;
    font.em = positive(f, "em", where);
    font.ascender = number(f, "ascender", where);
    font.descender = number(f, "descender", where);
    font.line_gap = number(f, "line_gap", where);
    const json& advances = member(f, "advance", where);
    if (!advances.is_object()) malformed(where + ".advance must map code points to advances");
    for (const auto& [key, value] : advances.items()) {
        std::size_t used = 0;
        unsigned long cp = 0;
        try {
            cp = std::stoul(key, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != key.size() || key.front() == '+' || cp > 0x10FFFF) {
            malformed(where + ".advance keys must be decimal code points");
        }
        if (!value.is_number() || !std::isfinite(value.get<double>())) malformed(where + ".advance values must be numbers");
        font.advance.emplace(static_cast<char32_t>(cp), value.get<double>());
    }
    return font;
}

TextStyle read_style(const json& texts, const std::string& name, const Font& regular, const Font& bold) {
    const std::string where = "texts." + name;
    const json& t = member(texts, name, "texts");
    TextStyle style;
    style.font = number(t, "defaultFontVariation", where) == 1 ? &regular : &bold;
    style.font_size = positive(t, "fontSize", where);
    const json& wrap = member(t, "wordWrap", where);
    if (!wrap.is_boolean()) malformed(where + ".wordWrap must be a boolean");
    style.word_wrap = wrap.get<bool>();
    style.line_height_ratio = number(t, "lineHeightRatio", where);
    style.min_height = number(member(t, "textAreaMinSize", where), "y", where + ".textAreaMinSize");
    const json& max_size = member(t, "textAreaMaxSize", where);
    style.max_width = number(max_size, "x", where + ".textAreaMaxSize");
    style.max_height = number(max_size, "y", where + ".textAreaMaxSize");
    return style;
}

// Text height as the client's text area measures it, in UI units.
Measure measure(const TextStyle& style, const std::string& text, std::optional<double> width) {
    const Font& font = *style.font;
    const double p = style.font_size;
    const auto decoded = base::decode_utf8(text);
    if (!decoded) malformed("detail text is not UTF-8");
    const auto advance = [&](char32_t cp) {
        const auto it = font.advance.find(cp);
        if (it == font.advance.end()) malformed("no advance for code point " + std::to_string(cp));
        return f32(it->second * p / font.em);
    };
    const double bound = f32(width.value_or(style.max_width) + f32(p * 0.01));

    std::int64_t lines = 0;
    double widest = 0;
    const auto close = [&](double span) {
        ++lines;
        widest = std::max(widest, span);
    };
    std::u32string_view rest(*decoded);
    while (true) {
        const std::size_t end = rest.find(U'\n');
        const std::u32string_view paragraph = rest.substr(0, end);
        if (!style.word_wrap) {
            double span = 0;
            for (char32_t cp : paragraph) span = f32(span + advance(cp));
            close(span);
        } else {
            // Words split at single spaces and joined back with one; a word
            // that would push a non-empty line past the bound opens the next.
            const auto word_span = [&](std::u32string_view word, double from) {
                for (char32_t cp : word) from = f32(from + advance(cp));
                return from;
            };
            double line = 0;
            bool line_has_text = false;
            bool first = true;
            std::size_t start = 0;
            while (true) {
                const std::size_t stop = paragraph.find(U' ', start);
                const std::u32string_view word =
                    paragraph.substr(start, stop == std::u32string_view::npos ? stop : stop - start);
                const double joined = first ? word_span(word, 0) : word_span(word, f32(line + advance(U' ')));
                if (!first && line_has_text && joined > bound) {
                    close(line);
                    line = word_span(word, 0);
                    line_has_text = !word.empty();
                } else {
                    line = joined;
                    line_has_text = line_has_text || !first || !word.empty();
                }
                first = false;
                if (stop == std::u32string_view::npos) break;
                start = stop + 1;
            }
            close(line);
        }
        if (end == std::u32string_view::npos) break;
        rest.remove_prefix(end + 1);
    }

    const double ascent = font.ascender - font.descender;
    const double line_height = f32(ascent * p / font.em);
    const double stride = f32(f32((ascent + font.line_gap) * p / font.em) * style.line_height_ratio);
    double height = line_height;
    for (std::int64_t i = 1; i < lines; ++i) height = f32(height + stride);
    height = std::max(style.min_height, height);
    if (style.max_height > 0) height = std::min(height, style.max_height);
    return {height, widest, lines};
}

struct Item {
    std::string name, requirement, description;
    std::shared_ptr<const json> sheet_id;
};

}  // namespace

struct GatherDetailSource::Impl {
    json document;
    std::string revision;
    Font regular, bold;
    TextStyle name, requirement, description;
    double category_font_size = 0;
    std::map<std::string, Item, std::less<>> items;
    struct {
        double bind_left, bind_right, bind_top, bind_bottom;
        double left_width, description_width, left_spacing, explain_min_height;
        double root_top, root_bottom, root_spacing, description_spacing, bottom_height, root_width;
    } layout{};
    struct {
        double button_top, button_bottom, button_height, button_hidden_y;
        double scroll_padding_top, scroll_padding_bottom, minimum_top_landscape, minimum_top_portrait;
        double scroll_offset_x, scroll_offset_y;
        std::string scope;
    } parent{};

    mutable std::mutex memo_lock;  // guards memo
    mutable std::map<std::string, GatherDetailLayout, std::less<>> memo;
};

GatherDetailSource::GatherDetailSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GatherDetailSource::~GatherDetailSource() = default;

std::shared_ptr<const GatherDetailSource> GatherDetailSource::load(const std::filesystem::path& path) {
    auto impl = std::make_unique<Impl>();
    impl->document = base::read_json_file_strict(path, base::StrictJsonLimits{MAX_RULE_BYTES, 32, false});
    const json& doc = impl->document;
    if (!doc.is_object()) malformed("the document must be an object");
    impl->revision = text(doc, "revision", "rules");

    const json& fonts = member(doc, "fonts", "rules");
    impl->regular = read_font(fonts, "Regular");
    impl->bold = read_font(fonts, "Bold");
    const json& texts = member(doc, "texts", "rules");
    impl->name = read_style(texts, "name", impl->regular, impl->bold);
    impl->requirement = read_style(texts, "requirement", impl->regular, impl->bold);
    impl->description = read_style(texts, "description", impl->regular, impl->bold);
    impl->category_font_size = number(member(texts, "category", "texts"), "fontSize", "texts.category");

    const json& items = member(doc, "items", "rules");
    if (!items.is_object()) malformed("items must map node ids to rows");
    for (const auto& [node, row] : items.items()) {
        const std::string where = "items." + node;
        const json& sheet = member(row, "sheet_id", where);
        if (!sheet.is_string() && !sheet.is_number_integer()) malformed(where + ".sheet_id must be text or an integer");
        impl->items.emplace(node, Item{text(row, "name", where), text(row, "requirement", where),
                                       text(row, "description", where), std::make_shared<const json>(sheet)});
    }

    const json& layout = member(doc, "layout", "rules");
    const json& bind = member(layout, "bind_padding", "layout");
    const json& root = member(layout, "root_padding", "layout");
    auto& l = impl->layout;
    l.bind_left = number(bind, "m_Left", "layout.bind_padding");
    l.bind_right = number(bind, "m_Right", "layout.bind_padding");
    l.bind_top = number(bind, "m_Top", "layout.bind_padding");
    l.bind_bottom = number(bind, "m_Bottom", "layout.bind_padding");
    l.left_width = number(layout, "left_width", "layout");
    l.description_width = number(layout, "description_width", "layout");
    l.left_spacing = number(layout, "left_spacing", "layout");
    l.explain_min_height = number(layout, "explain_min_height", "layout");
    l.root_top = number(root, "m_Top", "layout.root_padding");
    l.root_bottom = number(root, "m_Bottom", "layout.root_padding");
    l.root_spacing = number(layout, "root_spacing", "layout");
    l.description_spacing = number(layout, "description_spacing", "layout");
    l.bottom_height = number(layout, "bottom_height", "layout");
    l.root_width = positive(layout, "root_width", "layout");

    const json& parent = member(doc, "parent", "rules");
    const json& button = member(parent, "button_padding", "parent");
    const json& offset = member(parent, "scroll_offset", "parent");
    auto& p = impl->parent;
    p.button_top = number(button, "m_Top", "parent.button_padding");
    p.button_bottom = number(button, "m_Bottom", "parent.button_padding");
    p.button_height = number(parent, "button_height", "parent");
    p.button_hidden_y = number(parent, "button_hidden_y", "parent");
    p.scroll_padding_top = number(parent, "scroll_padding_top", "parent");
    p.scroll_padding_bottom = number(parent, "scroll_padding_bottom", "parent");
    p.minimum_top_landscape = number(parent, "minimum_top_landscape", "parent");
    p.minimum_top_portrait = number(parent, "minimum_top_portrait", "parent");
    p.scroll_offset_x = number(offset, "x", "parent.scroll_offset");
    p.scroll_offset_y = number(offset, "y", "parent.scroll_offset");
    p.scope = text(parent, "scope", "parent");
    return std::shared_ptr<const GatherDetailSource>(new GatherDetailSource(std::move(impl)));
}

const std::string& GatherDetailSource::revision() const { return impl_->revision; }
const json& GatherDetailSource::document() const { return impl_->document; }

GatherDetailLayout GatherDetailSource::detail_layout(std::string_view node_id) const {
    {
        const std::lock_guard lock(impl_->memo_lock);
        if (const auto it = impl_->memo.find(node_id); it != impl_->memo.end()) return it->second;
    }
    const auto row = impl_->items.find(node_id);
    if (row == impl_->items.end()) throw LayoutError("gather detail source row unavailable: " + std::string(node_id));
    const Item& item = row->second;
    const auto& l = impl_->layout;

    const Measure name = measure(impl_->name, item.name, std::nullopt);
    const Measure requirement = measure(impl_->requirement, item.requirement, l.left_width - l.bind_left - l.bind_right);
    const Measure description = measure(impl_->description, item.description, l.description_width);
    const double left_column = f32(name.height + impl_->category_font_size + 2 * l.left_spacing + l.bind_top +
                                   requirement.height + l.bind_bottom);
    const double explain = std::max(l.explain_min_height, left_column);
    const double height = f32(l.root_top + explain + l.root_spacing + description.height + l.description_spacing +
                              l.bottom_height + l.root_bottom);
    GatherDetailLayout result{height, description.lines, explain, name.height, requirement.height, item.sheet_id};

    const std::lock_guard lock(impl_->memo_lock);
    if (impl_->memo.size() < MAX_REMEMBERED_NODES) impl_->memo.emplace(std::string(node_id), result);
    return result;
}

GatherDetailParent GatherDetailSource::prepared_parent(const CanvasContext& context, std::string_view node_id,
                                                       const std::optional<Rect>& safe_area) const {
    const GatherDetailLayout detail = detail_layout(node_id);
    const auto& p = impl_->parent;
    const double s = context.scale();
    const Rect safe = safe_area.value_or(context.safe_rect());

    // The popup's confirm-button area below the scroll view.
    const double reservation = p.button_height + p.button_top + p.button_bottom - p.button_hidden_y;
    const double available = f32(safe.height() / s - reservation);
    const double minimum =
        (context.landscape() ? p.minimum_top_landscape : p.minimum_top_portrait) - p.scroll_padding_top;
    double margin = minimum;
    if (available > f32(minimum + detail.height + p.scroll_padding_top + p.scroll_padding_bottom)) {
        const double centred = round_half_even(f32(f32(f32(available - detail.height) * 0.5) - p.scroll_padding_top));
        margin = std::max(minimum, centred);
    }
    const double width = impl_->layout.root_width * s;
    const Rect card(safe.center().x + p.scroll_offset_x * s - width / 2,
                    safe.top() + (p.scroll_padding_top + margin - p.scroll_offset_y) * s, width, detail.height * s);
    const Rect viewport(safe.left() + p.scroll_offset_x * s, safe.top() - p.scroll_offset_y * s, safe.width(),
                        std::max(0.0, available) * s);
    const json metadata = {{"parent_basis", "current-client-source-text-layout-and-caller"},
                           {"source_detail_revision", impl_->revision},
                           {"source_detail_sheet_id", *detail.sheet_id},
                           {"source_detail_height_ui", detail.height},
                           {"source_description_line_count", detail.description_lines},
                           {"source_bottom_reservation_ui", reservation},
                           {"source_top_margin_ui", margin},
                           {"source_scroll_viewport", bounds_metadata(viewport)},
                           {"source_detail_scope", p.scope}};
    return {card, std::make_shared<const json>(metadata)};
}

std::shared_ptr<const GatherDetailSource> gather_detail_source(const RuleDocuments& rules) {
    // Kept per file for the process: the per-node layouts it remembers are
    // what makes a preparation of many gathering variants cheap.
    static std::mutex kept_lock;
    static std::map<std::filesystem::path, std::shared_ptr<const GatherDetailSource>> kept;  // guarded by kept_lock
    const std::filesystem::path path = rules.ui_rule_path("source-gather-detail.json");
    {
        const std::lock_guard lock(kept_lock);
        if (const auto it = kept.find(path); it != kept.end()) return it->second;
    }
    std::shared_ptr<const GatherDetailSource> loaded = GatherDetailSource::load(path);
    const std::lock_guard lock(kept_lock);
    return kept.emplace(path, std::move(loaded)).first->second;
}

}  // namespace mini_torvek
