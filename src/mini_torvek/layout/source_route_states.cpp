#include "mini_torvek/layout/source_route_states.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t MAX_ROUTE_STATE_RULE_BYTES = 8u * 1024u * 1024u;
constexpr std::size_t TEXT_CACHE_LIMIT = 1024;
constexpr std::string_view ROW_SOURCE = "source-route-states/current-client";

std::string path_text(std::initializer_list<std::string_view> path) {
    std::string out;
    for (std::string_view part : path) out += (out.empty() ? "" : ".") + std::string(part);
    return out;
}

[[noreturn]] void lacks(const std::string& what) {
    throw std::runtime_error("route-state rules lack " + what);
}

FontMetrics font_from(const json& font, std::string_view name) {
    FontMetrics m;
    const auto num = [&](const char* key) {
        const json* v = base::find_member(font, key);
        if (!v || !base::is_finite_number(*v)) lacks("fonts." + std::string(name) + "." + key);
        return v->get<double>();
    };
    m.em = num("em");
    m.ascender = num("ascender");
    m.descender = num("descender");
    m.line_gap = num("line_gap");
    if (!(m.em > 0)) lacks("a positive em of font " + std::string(name));
    const json* advance = base::find_member(font, "advance");
    if (!advance || !advance->is_object()) lacks("fonts." + std::string(name) + ".advance");
    for (const auto& [code, value] : advance->items()) {
        std::size_t used = 0;
        unsigned long cp = 0;
        try {
            cp = std::stoul(code, &used, 10);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != code.size() || cp > 0x10FFFF || !base::is_finite_number(value)) {
            lacks("decimal code points with numeric advances in font " + std::string(name));
        }
        m.advance.emplace(static_cast<char32_t>(cp), value.get<double>());
    }
    return m;
}

bool state_truthy(const json* v) {
    if (!v || v->is_null()) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// A signed decimal whole number, anything else 0.
std::int64_t tag_value(std::string_view v) {
    std::string_view digits = v;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 18) return 0;
    std::int64_t out = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        out = out * 10 + (c - '0');
    }
    return negative ? -out : out;
}

// Whitespace as the client's text engine counts it between words.
bool is_space(char32_t c) { return base::is_unicode_space(c); }

bool space_glyph(const Glyph& g) { return g.kind == Glyph::Kind::Character && is_space(g.character); }

// One code point of `text` at `i`; LayoutError for bytes that are not UTF-8.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    char32_t cp = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = base::decode_utf8(p + i, p + text.size(), cp);
    if (n == 0) throw LayoutError("source mission text is not UTF-8");
    i += n;
    return cp;
}

double custom_advance(const RouteStateRules& rules, std::int64_t id, double size, const json* custom_glyphs) {
    const FontMetrics& bold = rules.font(true);
    const double factor = f32(f32(1 / bold.em) * size);
    const double height = f32((bold.ascender - bold.descender) * factor);
    const double inner = f32(height * f32(0.9));
    const double pad = f32(f32(height - inner) * 0.5);
    if (custom_glyphs && custom_glyphs->is_array()) {
        for (const json& entry : *custom_glyphs) {
            const json* entry_id = base::find_member(entry, "ID");
            if (!entry_id || !entry_id->is_number() || entry_id->get<double>() != static_cast<double>(id)) continue;
            const json& r = rules.at(entry, {"Rect"});
            const double size_x = rules.number(r, {"Size", "x"});
            const double left_pad = rules.number(r, {"PaddingLeft"});
            const double right_pad = rules.number(r, {"PaddingRight"});
            double width = size_x;
            double left = left_pad;
            double right = right_pad;
            if (state_truthy(base::find_member(r, "Relative"))) {
                width = f32(inner * size_x);
                left = f32(left_pad * pad);
                right = f32(right_pad * pad);
            }
            return f32(f32(left + width) + right);
        }
    }
    return f32(f32(pad + inner) + pad);
}

struct RouteTextStyle {
    double size = 0;
    int variation = 0;
    bool wrap = false;
    double ratio = 1;
    double min_height = 0;
    double max_height = 0;
    bool best_fit = false;
    double best_min = 0;
    double best_max = 0;
    const json* custom = nullptr;
};

RouteTextStyle style_of(const RouteStateRules& rules, std::string_view role) {
    const json& style = rules.at({"goddess", "styles", role});
    RouteTextStyle t;
    t.size = rules.number(style, {"fontSize"});
    t.variation = static_cast<int>(rules.number(style, {"defaultFontVariation"}));
    t.wrap = state_truthy(&rules.at(style, {"wordWrap"}));
    t.ratio = rules.number(style, {"lineHeightRatio"});
    t.min_height = rules.number(style, {"textAreaMinSize", "y"});
    t.max_height = rules.number(style, {"textAreaMaxSize", "y"});
    t.best_fit = state_truthy(&rules.at(style, {"bestFitMode"}));
    if (t.best_fit) {
        t.best_min = rules.number(style, {"bestFitFontSizeMin"});
        t.best_max = rules.number(style, {"bestFitFontSizeMax"});
    }
    t.custom = base::find_member(style, "customGlyphs");
    return t;
}

struct RouteMeasure {
    double height;
    double width;
};

// Word-wrapped block at shrink factor k (0: no wrap limit).
RouteMeasure measure_block(const RouteStateRules& rules, const std::vector<std::vector<Glyph>>& paragraphs,
                      const RouteTextStyle& style, double width, double k) {
    const double limit = k == 0 ? std::numeric_limits<double>::infinity() : f32(width / k);
    const auto span = [&](const std::vector<Glyph>& g) { return glyph_span(rules, g, style.size, style.custom); };
    std::vector<double> lines;
    for (const std::vector<Glyph>& paragraph : paragraphs) {
        std::vector<Glyph> line;
        std::vector<Glyph> held;
        std::size_t i = 0;
        while (i < paragraph.size()) {
            const bool space = space_glyph(paragraph[i]);
            std::size_t j = i;
            while (j < paragraph.size() && space_glyph(paragraph[j]) == space) ++j;
            std::vector<Glyph> run(paragraph.begin() + static_cast<std::ptrdiff_t>(i),
                                   paragraph.begin() + static_cast<std::ptrdiff_t>(j));
            i = j;
            if (space) {
                held = std::move(run);
                continue;
            }
            std::vector<Glyph> candidate = line;
            candidate.insert(candidate.end(), held.begin(), held.end());
            candidate.insert(candidate.end(), run.begin(), run.end());
            if (!line.empty() && style.wrap && span(candidate) > limit) {
                lines.push_back(span(line));
                line = std::move(run);
            } else {
                line = std::move(candidate);
            }
            held.clear();
        }
        lines.push_back(span(line));
    }
    const FontMetrics& font = rules.font(style.variation != 1);
    const double line_height = f32((font.ascender - font.descender) * style.size / font.em);
    const double stride = f32((font.ascender - font.descender + font.line_gap) * style.size / font.em * style.ratio);
    double height = line_height;
    for (std::size_t n = 1; n < lines.size(); ++n) height = f32(height + stride);
    const double widest = lines.empty() ? 0 : *std::max_element(lines.begin(), lines.end());
    return {f32(height * k), f32(widest * k)};
}

double measure_text_height(const RouteStateRules& rules, std::string_view text, std::string_view role, double width) {
    const RouteTextStyle style = style_of(rules, role);
    std::vector<std::vector<Glyph>> paragraphs(1);
    for (const Glyph& g : text_glyphs(text, style.variation)) {
        if (g.kind == Glyph::Kind::Character && g.character == '\n') {
            paragraphs.emplace_back();
        } else {
            paragraphs.back().push_back(g);
        }
    }
    const auto fits = [&](const RouteMeasure& m, double k) {
        if (!(m.width <= width)) return false;
        return !(style.max_height > 0) || m.height < f32(style.max_height + f32(style.size * k * 0.01));
    };
    double k = 1;
    if (style.best_fit) {
        const double start = std::min(1.0, style.best_max / style.size);
        k = start;
        if (!fits(measure_block(rules, paragraphs, style, width, start), start)) {
            double low = style.best_min / style.size;
            double high = start;
            for (int round = 0; round < 8; ++round) {
                const double mid = f32(f32(low + high) * 0.5);
                if (fits(measure_block(rules, paragraphs, style, width, mid), mid)) {
                    low = mid;
                } else {
                    high = mid;
                }
            }
            k = low;
        }
    }
    double height = std::max(style.min_height, measure_block(rules, paragraphs, style, width, k).height);
    if (style.max_height > 0) height = std::min(height, style.max_height);
    return height;
}

// Remembered text heights, least recently used first out.
class TextHeightCache {
public:
    using Key = std::tuple<const RouteStateRules*, std::string, std::string, double>;

    std::optional<double> find(const Key& key) {
        std::lock_guard lock(mutex_);
        const auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }

    void put(const Key& key, double value, const std::shared_ptr<const RouteStateRules>& rules) {
        std::lock_guard lock(mutex_);
        if (rules_ != rules) {  // a changed rule file makes every height stale
            order_.clear();
            index_.clear();
            rules_ = rules;
        }
        if (index_.count(key)) return;
        order_.emplace_front(key, value);
        index_.emplace(key, order_.begin());
        if (order_.size() > TEXT_CACHE_LIMIT) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

private:
    std::mutex mutex_;  // guards everything below
    std::shared_ptr<const RouteStateRules> rules_;
    std::list<std::pair<Key, double>> order_;
    std::map<Key, std::list<std::pair<Key, double>>::iterator> index_;
};

TextHeightCache& text_cache() {
    static TextHeightCache cache;
    return cache;
}

const json& item_member(const json& item, const char* key) {
    static const json null_value;
    const json* v = base::find_member(item, key);
    return v ? *v : null_value;
}

std::string item_text(const json& item, const char* key) {
    const json& v = item_member(item, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

double flag(const json& item, const char* key) { return state_truthy(&item_member(item, key)) ? 1.0 : 0.0; }

// The label pattern with {0}/{1} (or the first two {}) filled in.
std::string fill_pattern(std::string pattern, const std::string& first, const std::string& second) {
    std::string out;
    int sequential = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{') {
            const std::size_t close = pattern.find('}', i);
            if (close != std::string::npos) {
                const std::string_view inside(pattern.data() + i + 1, close - i - 1);
                int index = -1;
                if (inside.empty()) {
                    index = sequential++;
                } else if (inside == "0" || inside == "1") {
                    index = inside[0] - '0';
                }
                if (index == 0 || index == 1) {
                    out += index == 0 ? first : second;
                    i = close;
                    continue;
                }
            }
        }
        out += pattern[i];
    }
    return out;
}

}  // namespace

// ---- rules ----

RouteStateRules::RouteStateRules(const json& document) : document_(std::make_shared<const json>(document)) {
    if (!document_->is_object()) lacks("an object");
    regular_ = font_from(at({"fonts", "Regular"}), "Regular");
    bold_ = font_from(at({"fonts", "Bold"}), "Bold");
}

const json& RouteStateRules::at(std::initializer_list<std::string_view> path) const { return at(*document_, path); }

const json& RouteStateRules::at(const json& base, std::initializer_list<std::string_view> path) const {
    const json* v = &base;
    for (std::string_view part : path) {
        v = base::find_member(*v, part);
        if (!v) lacks(path_text(path));
    }
    return *v;
}

double RouteStateRules::number(std::initializer_list<std::string_view> path) const { return number(*document_, path); }

double RouteStateRules::number(const json& base, std::initializer_list<std::string_view> path) const {
    const json& v = at(base, path);
    if (!base::is_finite_number(v)) lacks("a number at " + path_text(path));
    return v.get<double>();
}

std::shared_ptr<const RouteStateRules> route_state_rules(const RuleDocuments& documents) {
    return route_state_rules(documents.ui_rule_path("source-route-states.json"));
}

std::shared_ptr<const RouteStateRules> route_state_rules(const std::filesystem::path& path) {
    return cached_rule_file<RouteStateRules>("route-states", path, MAX_ROUTE_STATE_RULE_BYTES, [](const std::string& bytes) {
        if (bytes.size() > MAX_ROUTE_STATE_RULE_BYTES) throw std::runtime_error("route-state rules exceed their size limit");
        return RouteStateRules(base::parse_strict(bytes, base::StrictJsonLimits{MAX_ROUTE_STATE_RULE_BYTES, 64, false}));
    });
}

// ---- wheel tapes and rows ----

std::vector<int> wheel_tape(std::int64_t notches, int direction) {
    std::vector<int> out;
    for (std::int64_t left = notches; left > 0; left -= WHEEL_MAX_NOTCHES_PER_EVENT) {
        out.push_back(static_cast<int>(std::min<std::int64_t>(WHEEL_MAX_NOTCHES_PER_EVENT, left)) * WHEEL_QUANTUM *
                      direction);
    }
    return out;
}

std::vector<int> reset_tape(double maximum) {
    return wheel_tape(static_cast<std::int64_t>(std::ceil(maximum / WHEEL_STEP_UI)) + 1, WHEEL_UP);
}

double seek_offset(double top, double bottom, double viewport_height, double maximum) {
    const double offset =
        std::min(maximum, std::ceil(std::max(0.0, bottom - viewport_height) / WHEEL_STEP_UI) * WHEEL_STEP_UI);
    if (top < offset || bottom > offset + viewport_height) {
        throw LayoutError("source target does not fit its scroll viewport");
    }
    return offset;
}

RoleGeometry route_row(const Rect& rect, const Rect& viewport, bool actuator, const json& further) {
    const std::optional<Rect> visible = rect.intersection(viewport);
    const bool fully = viewport.contains(rect);
    json meta = further.is_object() ? further : json::object();
    meta["source"] = ROW_SOURCE;
    meta["fully_visible"] = fully;
    meta["actuator"] = actuator;
    meta["runtime_geometry_reads"] = 0;
    return RoleGeometry(rect, visible, visible.has_value(), actuator && fully, meta);
}

RoleGeometry scroll_row(const Rect& viewport, const json& further) {
    const double w = std::min(64.0, viewport.width());
    const double h = std::min(64.0, viewport.height());
    json meta = further.is_object() ? further : json::object();
    meta["source_parent_bounds"] = json::array({viewport.left(), viewport.top(), viewport.right(), viewport.bottom()});
    meta["input_kind"] = "scroll-only";
    meta["wheel_step_ui"] = WHEEL_STEP_UI;
    return route_row(Rect(viewport.center().x - w / 2, viewport.center().y - h / 2, w, h), viewport, true, meta);
}

namespace {

json scroll_plan(double maximum, double offset) {
    std::vector<int> deltas = reset_tape(maximum);
    const std::vector<int> down = wheel_tape(static_cast<std::int64_t>(std::ceil(offset / WHEEL_STEP_UI)), WHEEL_DOWN);
    deltas.insert(deltas.end(), down.begin(), down.end());
    return {{"wheel_deltas", deltas}, {"maximum_scroll_y", maximum}, {"scroll_y", offset}};
}

const json& state_item(const json& items, const std::string& name) {
    const json* item = base::find_member(items, name);
    if (!item || !item->is_object()) throw std::runtime_error("menu state lacks item " + name);
    return *item;
}

}  // namespace

RoleGeometries menu_geometry(const CanvasContext& context, const RuleDocuments& documents, const json& state, std::string_view target) {
    const auto rules = route_state_rules(documents);
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const bool banner = state_truthy(base::find_member(state, "banner"));
    const bool weca = state_truthy(base::find_member(state, "weca"));
    const bool coupon = state_truthy(base::find_member(state, "coupon"));
    const json* items = base::find_member(state, "items");
    if (!items || !items->is_object()) throw std::runtime_error("menu state lacks its items");
    const double section_top = banner ? 222 : 30;
    const Rect viewport(safe.right() - 562 * s, safe.top() + section_top * s, 446 * s, safe.height() - section_top * s);

    const json& groups = rules->at({"menu", "groups"});
    if (!groups.is_array()) lacks("menu.groups as a list");
    const double separator = rules->number({"menu", "separator"});
    const double top_group_gap = rules->number({"menu", "top_group_gap"});
    double height = 20;
    std::optional<Point> position;
    bool target_enabled = false;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (!groups[g].is_array()) lacks("menu.groups as lists of names");
        std::vector<std::string> shown;
        for (const json& name : groups[g]) {
            if (!name.is_string()) lacks("menu.groups as lists of names");
            const json& item = state_item(*items, name.get<std::string>());
            if (state_truthy(base::find_member(item, "visible"))) shown.push_back(name.get<std::string>());
        }
        if (g == 1 && weca) shown.emplace_back("menu_weca");
        if (g == 4 && coupon) shown.emplace_back("menu_coupon");
        for (std::size_t j = 0; j < shown.size(); ++j) {
            if (shown[j] != target) continue;
            position = Point{32 + 100 * static_cast<double>(j % 4), height + 114 * static_cast<double>(j / 4)};
            if (const json* item = base::find_member(*items, shown[j])) {
                target_enabled = state_truthy(base::find_member(*item, "enabled"));
            }
        }
        if (!shown.empty()) {
            const double rows = std::ceil(static_cast<double>(shown.size()) / 4);
            height += 88 * rows + 26 * (rows - 1);
            if (g >= 1 && g <= 3) height += separator;
        }
        if (g == 0) height += top_group_gap;
    }
    height += 40;
    if (!position) throw LayoutError("requested menu is absent from current source model: " + std::string(target));

    const double view_ui = viewport.height() / s;
    const double maximum = std::max(0.0, height - view_ui);
    const double offset = seek_offset(position->y, position->y + 88, view_ui, maximum);
    const Rect entry(viewport.left() + position->x * s, viewport.top() + (position->y - offset) * s, 82 * s, 88 * s);
    RoleGeometries rows;
    rows.add(target == "menu_abyssDungeon" ? "abyss.menu" : "nightmare.menu",
             route_row(entry, viewport, true, {{"source_parameter", target}, {"current_menu_enabled", target_enabled}}));
    rows.add("menu.scroll", scroll_row(viewport, scroll_plan(maximum, offset)));
    return rows;
}

RoleGeometries recipe_geometry(const CanvasContext& context, const RuleDocuments& documents, const json& state) {
    const auto rules = route_state_rules(documents);
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const bool portrait = !context.landscape();
    const Rect viewport = portrait ? Rect(safe.left(), safe.top() + 158 * s, safe.width(), safe.height() - 158 * s)
                                   : Rect(safe.left() + 618 * s, safe.top() + 158 * s, safe.width() - 650 * s,
                                          safe.height() - 158 * s);
    const double content_width = portrait ? 680 : viewport.width() / s;
    const double content_left = portrait ? safe.center().x - 340 * s : viewport.left();
    const auto r = [&](std::string_view key) { return rules->number({"recipe", key}); };
    const double hgap = r("group_hgap");
    const double vgap = r("group_vgap");
    const double columns = std::floor((content_width + hgap) / (164 + hgap));
    if (columns < 1) throw LayoutError("source recipe table cannot fit a column");
    const json& target = rules->at({"recipe", "target_display_name"});

    const json* tables = base::find_member(state, "tables");
    if (!tables || !tables->is_array()) throw std::runtime_error("recipe state lacks its tables");
    double cursor = 32 + (portrait ? 336 : 0);
    std::vector<Point> matches;
    for (std::size_t t = 0; t < tables->size(); ++t) {
        const json& table = (*tables)[t];
        if (t > 0) cursor += r("outer_gap");
        cursor += r("table_title") + r("table_gap");
        if (state_truthy(base::find_member(table, "upgrade")) || state_truthy(base::find_member(table, "move"))) cursor += 48;
        cursor += r("outer_gap");
        const json* groups = base::find_member(table, "groups");
        if (!groups || !groups->is_array()) throw std::runtime_error("recipe state lacks the groups of a table");
        for (std::size_t g = 0; g < groups->size(); ++g) {
            const json& group = (*groups)[g];
            if (!group.is_array()) throw std::runtime_error("recipe state lacks the entries of a group");
            if (g > 0) cursor += vgap;
            cursor += r("group_title") + vgap;
            for (std::size_t k = 0; k < group.size(); ++k) {
                const double row = std::floor(static_cast<double>(k) / columns);
                const double column = static_cast<double>(k) - row * columns;
                const json* name = base::find_member(group[k], "display_name");
                if (name && *name == target && state_truthy(base::find_member(group[k], "event_present"))) {
                    matches.push_back({column * (164 + hgap), cursor + row * (232 + vgap)});
                }
            }
            if (!group.empty()) {
                const double rows = std::ceil(static_cast<double>(group.size()) / columns);
                cursor += 232 * rows + vgap * (rows - 1) + vgap;
            }
            cursor += r("group_end");
        }
    }
    if (matches.size() != 1) throw LayoutError("FoodRation must have one current recipe model");
    const Point at = matches.front();
    const double view_ui = viewport.height() / s;
    const double maximum = std::max(0.0, cursor + 100 - view_ui);
    const double offset = seek_offset(at.y, at.y + 232, view_ui, maximum);
    const Rect card(content_left + at.x * s, viewport.top() + (at.y - offset) * s, 164 * s, 232 * s);
    RoleGeometries rows;
    rows.add("snack.recipe",
             route_row(card, viewport, true,
                       {{"recipe_id", 336977193},
                        {"source_parent", "FacilityCraftUI/RecipeList/ScrollSlot/CraftRecipeCard"},
                        {"source_order", {at.x, at.y}},
                        {"identity_binding",
                         "card bound by its unique display name and click handler; the detail screen is still validated"}}));
    rows.add("snack.recipe.scroll", scroll_row(viewport, scroll_plan(maximum, offset)));
    return rows;
}

// ---- text measurement ----

std::vector<Glyph> text_glyphs(std::string_view raw, int variation) {
    std::string text;
    for (char c : raw) {
        if (c != '\r') text += c;
    }
    std::vector<int> stack{variation};
    const auto bold = [&] { return stack.back() != 1; };
    std::vector<Glyph> out;
    const auto emit = [&](char32_t c) { out.push_back({Glyph::Kind::Character, c, 0, bold()}); };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
            ++i;
            emit(next_code_point(text, i));
            continue;
        }
        if (text[i] == '<') {
            const std::size_t close = text.find('>', i);
            if (close != std::string::npos) {
                const std::string_view tag(text.data() + i, close - i + 1);
                i = close + 1;
                const bool closing = tag.substr(0, 2) == "</";
                const bool standalone = tag.size() >= 3 && tag.substr(tag.size() - 2) == "/>";
                std::string_view body = tag.substr(closing ? 2 : 1);
                body.remove_suffix(standalone && body.size() >= 2 ? 2 : 1);
                body = trim(body);
                const std::size_t eq = body.find('=');
                const std::string name = ascii_lower(trim(body.substr(0, eq)));
                std::string_view value = eq == std::string_view::npos ? std::string_view() : trim(body.substr(eq + 1));
                while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
                while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
                const std::int64_t number = tag_value(value);
                if (name == "fontvar") {
                    if (closing) {
                        if (stack.size() > 1) stack.pop_back();
                    } else if (!standalone) {
                        if (number != -1 && number != 0 && number != 1 && number != 5) {
                            throw LayoutError("source mission font variation unavailable");
                        }
                        stack.push_back(static_cast<int>(number));
                    }
                } else if ((name == "custom" || name == "space") && !closing) {
                    out.push_back({name == "custom" ? Glyph::Kind::Custom : Glyph::Kind::Space, 0, number, bold()});
                } else if (name == "^" && !closing) {
                    out.push_back({Glyph::Kind::Space, 0, 0, bold()});
                }
                continue;
            }
        }
        emit(next_code_point(text, i));
    }
    return out;
}

double glyph_span(const RouteStateRules& rules, const std::vector<Glyph>& glyphs, double size, const json* custom_glyphs) {
    double total = 0;
    for (const Glyph& g : glyphs) {
        double advance = 0;
        switch (g.kind) {
            case Glyph::Kind::Space:
                advance = static_cast<double>(g.value);
                break;
            case Glyph::Kind::Custom:
                advance = custom_advance(rules, g.value, size, custom_glyphs);
                break;
            case Glyph::Kind::Character: {
                const FontMetrics& font = rules.font(g.bold);
                const auto it = font.advance.find(g.character);
                if (it == font.advance.end()) throw LayoutError("source font lacks mission glyph");
                advance = f32(it->second * size / font.em);
                break;
            }
        }
        total = f32(total + advance);
    }
    return total;
}

double glyph_span(const RuleDocuments& documents, const std::vector<Glyph>& glyphs, double size, const json* custom_glyphs) {
    return glyph_span(*route_state_rules(documents), glyphs, size, custom_glyphs);
}

double text_height(const RuleDocuments& documents, std::string_view text, std::string_view role, double width) {
    const auto rules = route_state_rules(documents);
    const TextHeightCache::Key key{rules.get(), std::string(text), std::string(role), width};
    if (const std::optional<double> known = text_cache().find(key)) return *known;
    const double height = measure_text_height(*rules, text, role, width);
    text_cache().put(key, height, rules);
    return height;
}

double description_height(const RuleDocuments& documents, const json& item, bool sub) {
    const auto rules = route_state_rules(documents);
    double sum = 0;
    int pieces = 0;
    const std::string description = item_text(item, "description");
    if (!description.empty()) {
        sum += text_height(documents, description, sub ? "sub" : "main", 524);
        ++pieces;
    }
    const json& goals = item_member(item, "goals");
    if (goals.is_array() && !goals.empty()) {
        const double gap = rules->number({"goddess", "goal_gap"});
        for (std::size_t i = 0; i < goals.size(); ++i) {
            if (i > 0) sum += gap;
            sum += text_height(documents, goals[i].is_string() ? goals[i].get<std::string>() : std::string(), "goal", 496);
        }
        ++pieces;
    }
    return 8 + sum + rules->number({"goddess", "description_gap"}) * std::max(0, pieces - 1);
}

double sub_info_height(const RuleDocuments& documents, const json& item) {
    const auto rules = route_state_rules(documents);
    const double base_height = rules->number({"goddess", "sub_info"});
    const json& skills = item_member(item, "skills");
    if (!skills.is_array() || skills.empty()) return base_height;
    const double available = rules->number({"goddess", "card_width"}) - 48 - 48 -
                             rules->number({"goddess", "sub_info_layout", "m_Padding", "m_Left"});
    const json& matches = rules->at({"goddess", "skill_format", "matches"});
    if (!matches.is_array() || matches.empty()) lacks("goddess.skill_format.matches");
    const json& pattern = rules->at(matches[0], {"value"});
    if (!pattern.is_string()) lacks("a text goddess.skill_format.matches[0].value");
    const json& names = rules->at({"goddess", "skill_names"});
    const int variation = static_cast<int>(rules->number({"goddess", "skill_style", "defaultFontVariation"}));
    const double spacing_x = rules->number({"goddess", "skill_flow", "Spacing", "x"});
    const double spacing_y = rules->number({"goddess", "skill_flow", "Spacing", "y"});
    int lines = 0;
    double line = 0;
    for (const json& skill : skills) {
        if (!skill.is_array() || skill.size() != 2 || !base::is_integer(skill[0]) || !base::is_integer(skill[1])) {
            throw LayoutError("source living skill label unavailable");
        }
        const json* name = base::find_member(names, std::to_string(skill[0].get<std::int64_t>()));
        if (!name || !name->is_string()) throw LayoutError("source living skill label unavailable");
        const std::string label =
            fill_pattern(pattern.get<std::string>(), name->get<std::string>(), std::to_string(skill[1].get<std::int64_t>()));
        const double w = glyph_span(*rules, text_glyphs(label, variation), 24);
        if (lines == 0) {
            lines = 1;
            line = w;
        } else if (line + spacing_x + w > available) {
            ++lines;
            line = w;
        } else {
            line += spacing_x + w;
        }
    }
    return base_height + rules->number({"goddess", "sub_info_layout", "m_Spacing"}) + 24.0 * lines + spacing_y * (lines - 1);
}

double mission_height(const RuleDocuments& documents, const json& item, std::optional<bool> expanded) {
    const auto rules = route_state_rules(documents);
    const auto g = [&](std::string_view key) { return rules->number({"goddess", key}); };
    const json& quest_type = item_member(item, "quest_type");
    if (state_truthy(&quest_type)) {
        const std::string description = item_text(item, "description");
        const double text = description.empty() ? 0 : text_height(documents, description, "quest", 480);
        const double block = std::max(g("quest_description_min"), text + 32);
        const double progress = flag(item, "progress");
        const double rewards = flag(item, "rewards");
        const double n = 2 + progress + rewards;
        return 64 + g("quest_info") + block + 20 * progress + 64 * rewards + 24 * (n - 1);
    }
    const json& hierarchy = item_member(item, "hierarchy");
    if (hierarchy.is_number() && hierarchy.get<double>() == 1) {
        return 48 + sub_info_height(documents, item) + 32 + description_height(documents, item, true) + g("sub_bottom");
    }
    double height = 56 + g("main_info") + 44 + description_height(documents, item) + g("main_bottom");
    const bool shown = expanded.value_or(flag(item, "expanded") != 0);
    const json& subs = item_member(item, "subs");
    if (shown && subs.is_array() && !subs.empty()) {
        height += g("main_gap");
        for (std::size_t i = 0; i < subs.size(); ++i) {
            if (i > 0) height += g("sub_gap");
            height += mission_height(documents, subs[i]);
        }
    }
    return height;
}

}  // namespace mini_torvek
