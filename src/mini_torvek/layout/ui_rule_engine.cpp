#include "mini_torvek/layout/ui_rule_engine.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::string_view MSG_IDENTIFIER = "explicit simple UI identifier required";

void require_identifier(std::string_view name) {
    if (!is_ui_identifier(name)) throw_layout_error(std::string(MSG_IDENTIFIER));
}

bool is_reserved(std::string_view name) {
    return name == RESERVED_PARENT || name == RESERVED_SCREEN || name == RESERVED_SAFE_AREA;
}

// Engine number check: a finite number that is not a truth value.
double engine_number(const json& value, std::string_view label) {
    if (!value.is_number() || (value.is_number_float() && !std::isfinite(value.get<double>()))) {
        throw_layout_error("invalid " + std::string(label));
    }
    return value.get<double>();
}

double engine_number(double value, std::string_view label) {
    if (!std::isfinite(value)) throw_layout_error("invalid " + std::string(label));
    return value;
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

json pair_json(const Pair& p) { return json::array({p.x, p.y}); }
json bounds_json(const Rect& r) { return json::array({r.left(), r.top(), r.right(), r.bottom()}); }
json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json number_json(const AuthoredNumber& n) {
    if (n.integer) return json(static_cast<std::int64_t>(n.value));
    return json(n.value);
}

std::string signature_of(const json& document) { return base::sha256_hex(base::dump_canonical(document)); }

}  // namespace

json literal_json(const StateLiteral& literal) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return nullptr;
            } else {
                return json(v);
            }
        },
        literal);
}

bool is_ui_identifier(std::string_view name) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (name.empty() || !letter(name[0])) return false;
    return std::all_of(name.begin(), name.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '_'; });
}

std::string_view status_name(ElementStatus status) {
    switch (status) {
        case ElementStatus::resolved: return "resolved";
        case ElementStatus::disabled: return "disabled";
        case ElementStatus::missing_enabled_state: return "missing_enabled_state";
        case ElementStatus::hidden: return "hidden";
        case ElementStatus::missing_state: return "missing_state";
        case ElementStatus::missing_reference: return "missing_reference";
        case ElementStatus::unresolved_dependency: return "unresolved_dependency";
        case ElementStatus::cyclic_dependency: return "cyclic_dependency";
    }
    return "unknown";
}

// ---- program values ----

StateCondition::StateCondition(std::string key, StateLiteral equals) : key_(std::move(key)), equals_(std::move(equals)) {
    require_identifier(key_);
    if (const double* d = std::get_if<double>(&equals_)) engine_number(*d, "state value");
}

std::optional<bool> StateCondition::holds(const json& state) const {
    const auto it = state.find(key_);
    if (it == state.end()) return std::nullopt;
    const json& v = *it;
    return std::visit(
        [&v](const auto& want) -> bool {
            using T = std::decay_t<decltype(want)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return v.is_null();
            } else if constexpr (std::is_same_v<T, bool>) {
                return v.is_boolean() && v.get<bool>() == want;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                if (v.is_number_unsigned()) return want >= 0 && v.get<std::uint64_t>() == static_cast<std::uint64_t>(want);
                return v.is_number_integer() && v.get<std::int64_t>() == want;
            } else if constexpr (std::is_same_v<T, double>) {
                return v.is_number_float() && v.get<double>() == want;
            } else {
                return v.is_string() && v.get_ref<const std::string&>() == want;
            }
        },
        equals_);
}

ElementRule::ElementRule(ElementDesc definition) : definition_(std::move(definition)) {
    require_identifier(definition_.key);
    if (definition_.formulae.has_value() == definition_.transform.has_value() || is_reserved(definition_.key)) {
        throw_layout_error("one explicit geometry definition is required per element");
    }
    require_identifier(definition_.parent);
    if (definition_.formulae) {
        for (const std::string& formula : *definition_.formulae) {
            const ExpressionDependencies deps = dependency_names(formula);
            for (const auto& name : deps.rectangles) {
                const std::string ref = name == RESERVED_PARENT ? definition_.parent : name;
                if (std::find(formula_rectangles_.begin(), formula_rectangles_.end(), ref) == formula_rectangles_.end()) {
                    formula_rectangles_.push_back(ref);
                }
            }
            for (const auto& name : deps.parameters) {
                if (std::find(formula_parameters_.begin(), formula_parameters_.end(), name) ==
                    formula_parameters_.end()) {
                    formula_parameters_.push_back(name);
                }
            }
        }
    }
    if (definition_.transform && definition_.transform->local_scale().x != definition_.transform->local_scale().y) {
        throw_layout_error("graph descendants need an explicit uniform scale; nonuniform transforms remain standalone");
    }
    if (definition_.enabled_state) require_identifier(*definition_.enabled_state);
    const double multiplier = definition_.unit_multiplier.value;
    if (!std::isfinite(multiplier) || !(multiplier > 0) ||
        (definition_.unit_multiplier.integer && (multiplier != std::floor(multiplier) || std::fabs(multiplier) > 9.0e15))) {
        throw_layout_error("invalid unit multiplier");
    }
    for (const std::string& clip : definition_.clips) require_identifier(clip);
    if (definition_.scroll_state) require_identifier(*definition_.scroll_state);
    if (definition_.role && definition_.role->empty()) throw_layout_error("invalid button role");
}

SceneRule::SceneRule(std::string scene_id, std::string revision, std::string provenance, std::string source_sha256,
                     std::vector<ElementRule> elements) {
    auto data = std::make_shared<Data>();
    data->scene_id = std::move(scene_id);
    data->revision = std::move(revision);
    data->provenance = std::move(provenance);
    data->source_sha256 = std::move(source_sha256);
    data->elements = std::move(elements);
    if (data->scene_id.empty() || data->revision.empty() || data->provenance.empty()) {
        throw_layout_error("scene identity, revision and provenance required");
    }
    if (!is_sha256_hex(data->source_sha256)) throw_layout_error("scene source SHA256 required");
    if (data->elements.empty() || data->elements.size() > MAX_SCENE_ELEMENTS) {
        throw_layout_error("bounded immutable element list required");
    }
    std::vector<std::string_view> keys, roles;
    for (const ElementRule& e : data->elements) {
        keys.push_back(e.key());
        if (e.definition().role) roles.push_back(*e.definition().role);
    }
    const auto has_repeats = [](std::vector<std::string_view> names) {
        std::sort(names.begin(), names.end());
        return std::adjacent_find(names.begin(), names.end()) != names.end();
    };
    if (has_repeats(keys) || has_repeats(roles)) throw_layout_error("ambiguous element identity or button role");

    json program = json::array();
    for (const ElementRule& e : data->elements) {
        const ElementDesc& s = e.definition();
        json when = json::array();
        for (const StateCondition& c : s.when) when.push_back(json::array({c.key(), literal_json(c.equals())}));
        json transform = nullptr;
        if (s.transform) {
            const RectTransform& t = *s.transform;
            transform = {{"min", pair_json(t.anchor_min())},           {"max", pair_json(t.anchor_max())},
                         {"pivot", pair_json(t.pivot())},              {"position", pair_json(t.anchored_position())},
                         {"delta", pair_json(t.size_delta())},         {"scale", pair_json(t.local_scale())}};
        }
        program.push_back({
            {"key", s.key},
            {"parent", s.parent},
            {"formulae", s.formulae ? json(*s.formulae) : json(nullptr)},
            {"transform", transform},
            {"when", when},
            {"enabled_state", optional_text(s.enabled_state)},
            {"unit_multiplier", number_json(s.unit_multiplier)},
            {"clips", s.clips},
            {"clip_children", s.clip_children},
            {"scroll_state", optional_text(s.scroll_state)},
            {"role", optional_text(s.role)},
        });
    }
    const json description = {
        {"scene", json::array({data->scene_id, data->revision, data->source_sha256})},
        {"provenance", data->provenance},
        {"program", program},
    };
    data->definition_signature = signature_of(description);
    data_ = std::move(data);
}

const ElementGeometry* SceneCalculation::find(std::string_view key) const {
    for (const ElementGeometry& e : elements) {
        if (e.key == key) return &e;
    }
    return nullptr;
}

// ---- calculation ----

namespace {

// The state must be plain JSON; walked without recursion so that no nesting
// depth can exhaust the stack.
void check_plain_state(const json& state) {
    std::vector<const json*> pending{&state};
    while (!pending.empty()) {
        const json* v = pending.back();
        pending.pop_back();
        switch (v->type()) {
            case json::value_t::null:
            case json::value_t::boolean:
            case json::value_t::string:
            case json::value_t::number_integer:
            case json::value_t::number_unsigned:
                break;
            case json::value_t::number_float:
                engine_number(*v, "state value");
                break;
            case json::value_t::array:
            case json::value_t::object:
                for (const json& item : *v) pending.push_back(&item);
                break;
            default:
                throw_layout_error("state must contain plain JSON values");
        }
    }
}

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool has_geometry(ElementStatus s) {
    return s == ElementStatus::resolved || s == ElementStatus::disabled || s == ElementStatus::missing_enabled_state;
}

struct Prepared {
    const ElementRule* rule;
    std::vector<std::string> rect_refs;   // parent, clips, formula rectangles; without repeats
    std::vector<int> element_refs;        // distinct element indexes among rect_refs
};

class ElementInputs final : public ExpressionInputs {
public:
    ElementInputs(const RectMap& available, const Rect& parent, const ScalarMap& parameters)
        : available_(available), parent_(parent), parameters_(parameters) {}
    const Rect* rectangle(std::string_view name) const override {
        if (name == RESERVED_PARENT) return &parent_;
        const auto it = available_.find(name);
        return it == available_.end() ? nullptr : &it->second;
    }
    const double* parameter(std::string_view name) const override {
        const auto it = parameters_.find(name);
        return it == parameters_.end() ? nullptr : &it->second;
    }

private:
    const RectMap& available_;
    const Rect& parent_;
    const ScalarMap& parameters_;
};

// What one calculation reads besides the rules: the named rectangles and
// numbers its formulas may use, checked for shadowing.
struct EngineSceneInputs {
    std::unordered_map<std::string_view, int> index_of;  // element key -> declaration index
    ScalarMap scalars;
    RectMap available;  // reserved, external, then each element's rectangle once decided
};

EngineSceneInputs engine_scene_inputs(const SceneRule& scene, const CanvasContext& context, const json& state,
                         const json& parameters, const RectMap& external_rects) {
    if (!state.is_object()) throw_layout_error("explicit scene/context/state required");
    check_plain_state(state);
    if (!parameters.is_null() && !parameters.is_object()) throw_layout_error("explicit scene/context/state required");

    EngineSceneInputs in;
    const auto& rules = scene.elements();
    for (std::size_t i = 0; i < rules.size(); ++i) in.index_of.emplace(rules[i].key(), static_cast<int>(i));

    if (parameters.is_object()) {
        for (const auto& [name, value] : parameters.items()) {
            require_identifier(name);
            in.scalars.emplace(name, engine_number(value, "parameter " + name));
        }
    }

    in.available.emplace(RESERVED_SCREEN, context.root_rect());
    in.available.emplace(RESERVED_SAFE_AREA, context.safe_rect());
    for (const auto& [name, rect] : external_rects) {
        if (is_reserved(name) || in.index_of.count(name) || in.scalars.count(name)) {
            throw_layout_error("external rectangle shadows a reserved/declared name");
        }
        require_identifier(name);
        in.available.emplace(name, rect);
    }
    for (const auto& [name, value] : in.scalars) {
        if (is_reserved(name) || external_rects.count(name) || in.index_of.count(name)) {
            throw_layout_error("scalar parameter shadows a rectangle identifier");
        }
    }
    return in;
}

// Each element's references, and the order in which elements are visited:
// Kahn's algorithm (FIFO, declaration order), then every element left in a
// cycle in declaration order.
struct ProcessingOrder {
    std::vector<Prepared> prepared;
    std::vector<int> order;
};

ProcessingOrder processing_order(const std::vector<ElementRule>& rules,
                                 const std::unordered_map<std::string_view, int>& index_of) {
    const std::size_t n = rules.size();
    ProcessingOrder out;
    out.prepared.resize(n);
    std::vector<std::vector<int>> consumers(n);
    std::vector<int> in_degree(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        Prepared& p = out.prepared[i];
        p.rule = &rules[i];
        const auto add_ref = [&p](const std::string& name) {
            if (std::find(p.rect_refs.begin(), p.rect_refs.end(), name) == p.rect_refs.end()) p.rect_refs.push_back(name);
        };
        add_ref(p.rule->parent());
        for (const std::string& clip : p.rule->definition().clips) add_ref(clip);
        for (const std::string& name : p.rule->formula_rectangles()) add_ref(name);
        for (const std::string& name : p.rect_refs) {
            const auto it = index_of.find(name);
            if (it != index_of.end()) p.element_refs.push_back(it->second);
        }
        in_degree[i] = static_cast<int>(p.element_refs.size());
        for (int dep : p.element_refs) consumers[static_cast<std::size_t>(dep)].push_back(static_cast<int>(i));
    }
    out.order.reserve(n);
    std::deque<int> queue;
    std::vector<bool> queued(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        if (in_degree[i] == 0) queue.push_back(static_cast<int>(i)), queued[i] = true;
    }
    while (!queue.empty()) {
        const int current = queue.front();
        queue.pop_front();
        out.order.push_back(current);
        for (int consumer : consumers[static_cast<std::size_t>(current)]) {
            if (--in_degree[static_cast<std::size_t>(consumer)] == 0) {
                queue.push_back(consumer);
                queued[static_cast<std::size_t>(consumer)] = true;
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!queued[i]) out.order.push_back(static_cast<int>(i));
    }
    return out;
}

ElementGeometry without_geometry(const ElementRule& rule, ElementStatus status, std::vector<std::string> missing) {
    return ElementGeometry{rule.key(), status, std::nullopt, std::nullopt, {}, sorted_unique(std::move(missing)),
                           false, rule.definition().role};
}

// The decisions of one calculation, element by element.
class ElementDecisions {
public:
    ElementDecisions(const SceneRule& scene, const CanvasContext& context, const json& state, EngineSceneInputs& inputs)
        : rules_(scene.elements()), context_(context), state_(state), in_(inputs), decided_(rules_.size()) {}

    bool decided(int i) const { return decided_[static_cast<std::size_t>(i)].has_value(); }

    void decide(int i, ElementGeometry g) {
        decided_[static_cast<std::size_t>(i)] = g;
        result_.push_back(std::move(g));
    }

    // The element's decision, or nothing while an element it depends on is
    // still undecided.
    std::optional<ElementGeometry> try_decide(const Prepared& p) {
        const ElementRule& rule = *p.rule;
        const ElementDesc& definition = rule.definition();

        bool any_false = false;
        std::vector<std::string> absent;
        for (const StateCondition& c : definition.when) {
            const auto holds = c.holds(state_);
            if (!holds) absent.push_back(c.key());
            else if (!*holds) any_false = true;
        }
        if (any_false) return without_geometry(rule, ElementStatus::hidden, {});
        if (!absent.empty()) return without_geometry(rule, ElementStatus::missing_state, absent);

        std::vector<std::string> missing_refs;
        for (const std::string& name : p.rect_refs) {
            if (!in_.available.count(name) && !in_.index_of.count(name)) missing_refs.push_back(name);
        }
        for (const std::string& name : rule.formula_parameters()) {
            if (!in_.scalars.count(name)) missing_refs.push_back(name);
        }
        std::vector<std::string> unresolved;
        bool waiting = false;
        for (int dep : p.element_refs) {
            const auto& d = decided_[static_cast<std::size_t>(dep)];
            if (!d) waiting = true;
            else if (!has_geometry(d->status)) unresolved.push_back(d->key);
        }
        if (!missing_refs.empty()) return without_geometry(rule, ElementStatus::missing_reference, missing_refs);
        if (!unresolved.empty()) return without_geometry(rule, ElementStatus::unresolved_dependency, unresolved);
        if (waiting) return std::nullopt;
        return geometry(rule);
    }

    // After a pass without progress: every undecided element is in a cycle.
    void decide_cycles(const std::vector<int>& order) {
        std::vector<std::string> stuck;
        for (int i : order) {
            if (!decided(i)) stuck.push_back(rules_[static_cast<std::size_t>(i)].key());
        }
        for (int i : order) {
            if (!decided(i)) decide(i, without_geometry(rules_[static_cast<std::size_t>(i)], ElementStatus::cyclic_dependency, stuck));
        }
    }

    std::vector<ElementGeometry> take_result() { return std::move(result_); }

private:
    // Rectangle, scroll, clips and enabled state of an element whose
    // references are all resolved.
    ElementGeometry geometry(const ElementRule& rule) {
        const ElementDesc& definition = rule.definition();
        const auto parent_it = in_.index_of.find(definition.parent);
        const ElementGeometry* parent_element =
            parent_it == in_.index_of.end() ? nullptr : &*decided_[static_cast<std::size_t>(parent_it->second)];
        const Rect parent_rect = parent_element ? *parent_element->rect : in_.available.at(definition.parent);
        const double base_scale = parent_element ? *parent_element->unit_scale : context_.scale();
        const double scale = base_scale * definition.unit_multiplier.value;
        if (!std::isfinite(scale) || !(scale > 0)) throw_layout_error("invalid cumulative scale");

        std::optional<Rect> rect;
        double handed_scale = scale;
        if (definition.formulae) {
            const ElementInputs inputs(in_.available, parent_rect, in_.scalars);
            std::array<double, 4> v{};
            for (std::size_t k = 0; k < 4; ++k) {
                const Quantity q = evaluate_expression((*definition.formulae)[k], inputs, scale);
                if (!q.is_length()) throw_layout_error("rectangle expressions must return lengths (use 0px, not bare 0)");
                v[k] = q.value;
            }
            rect = Rect(v[0], v[1], v[2], v[3]);
        } else {
            rect = child_rect(parent_rect, *definition.transform, scale);
            handed_scale = scale * definition.transform->local_scale().x;
            if (!std::isfinite(handed_scale) || !(handed_scale > 0)) throw_layout_error("invalid descendant scale");
        }

        if (definition.scroll_state) {
            const auto it = state_.find(*definition.scroll_state);
            if (it == state_.end()) return without_geometry(rule, ElementStatus::missing_state, {*definition.scroll_state});
            if (!it->is_array() || it->size() != 2) throw_layout_error("scroll state needs physical (x,y)");
            const double x = engine_number((*it)[0], "scroll offset");
            const double y = engine_number((*it)[1], "scroll offset");
            if (x < 0 || y < 0) throw_layout_error("negative scroll offset");
            // A positive offset moves the content left and up.
            rect = rect->translated(-x, -y);
        }

        std::vector<Rect> clips;
        if (parent_element) {
            clips = parent_element->clips;
            if (rules_[static_cast<std::size_t>(parent_it->second)].definition().clip_children) {
                clips.push_back(*parent_element->rect);
            }
        }
        for (const std::string& clip : definition.clips) clips.push_back(in_.available.at(clip));
        in_.available.insert_or_assign(rule.key(), *rect);

        std::vector<std::string> missing_enabled;
        if (parent_element && parent_element->status == ElementStatus::missing_enabled_state) {
            missing_enabled = parent_element->missing;
        }
        if (definition.enabled_state && !state_.contains(*definition.enabled_state)) {
            missing_enabled.push_back(*definition.enabled_state);
        }
        ElementGeometry g{rule.key(), ElementStatus::resolved, rect, handed_scale, std::move(clips), {},
                          false, definition.role};
        if (!missing_enabled.empty()) {
            g.status = ElementStatus::missing_enabled_state;
            g.missing = sorted_unique(std::move(missing_enabled));
            return g;
        }
        bool enabled = true;
        if (definition.enabled_state) {
            const json& value = state_.at(*definition.enabled_state);
            if (!value.is_boolean()) throw_layout_error("interactable state must be bool");
            enabled = value.get<bool>();
        }
        if (parent_element) enabled = enabled && parent_element->enabled;
        g.enabled = enabled;
        g.status = enabled ? ElementStatus::resolved : ElementStatus::disabled;
        return g;
    }

    const std::vector<ElementRule>& rules_;
    const CanvasContext& context_;
    const json& state_;
    EngineSceneInputs& in_;
    std::vector<std::optional<ElementGeometry>> decided_;
    std::vector<ElementGeometry> result_;
};

json input_signature_source(const SceneRule& scene, const CanvasContext& context, const json& state,
                            const json& parameters, const RectMap& external_rects) {
    json external = json::object();
    for (const auto& [name, rect] : external_rects) external[name] = bounds_json(rect);
    const Viewport& vp = context.viewport();
    const CanvasProfile& profile = context.profile();
    return {
        {"definition_signature", scene.definition_signature()},
        {"state", state},
        {"parameters", parameters},
        {"external", external},
        {"viewport", json::array({vp.width(), vp.height(), bounds_json(context.safe_rect())})},
        {"canvas", json::array({context.orientation(), context.style(), context.percent(), context.scale(),
                                context.style_scale_applied(), profile.provenance(), profile.reference_width(),
                                profile.reference_height(), profile.minimum_width(), profile.confirmed()})},
    };
}

}  // namespace

SceneCalculation calculate_scene(const SceneRule& scene, const CanvasContext& context, const json& state) {
    return calculate_scene(scene, context, state, json(nullptr), {});
}

SceneCalculation calculate_scene(const SceneRule& scene, const CanvasContext& context, const json& state,
                                 const json& parameters, const RectMap& external_rects) {
    EngineSceneInputs inputs = engine_scene_inputs(scene, context, state, parameters, external_rects);
    const ProcessingOrder plan = processing_order(scene.elements(), inputs.index_of);
    ElementDecisions decisions(scene, context, state, inputs);

    // Passes in processing order until every element is decided; an element
    // waiting on an undecided one is visited again in the next pass.
    std::size_t undecided = plan.order.size();
    while (undecided > 0) {
        bool progress = false;
        for (int i : plan.order) {
            if (decisions.decided(i)) continue;
            std::optional<ElementGeometry> g = decisions.try_decide(plan.prepared[static_cast<std::size_t>(i)]);
            if (!g) continue;
            decisions.decide(i, std::move(*g));
            progress = true;
            --undecided;
        }
        if (!progress) {
            decisions.decide_cycles(plan.order);
            undecided = 0;
        }
    }
    return SceneCalculation{scene, context, decisions.take_result(),
                            signature_of(input_signature_source(scene, context, state, parameters, external_rects))};
}

}  // namespace mini_torvek
