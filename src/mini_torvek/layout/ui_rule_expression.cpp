#include "mini_torvek/layout/ui_rule_expression.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/utf8.hpp"

namespace mini_torvek {
namespace {

[[noreturn]] void expression_fail(const std::string& message) { throw ExpressionError(message); }

constexpr std::string_view MSG_SYNTAX = "invalid or unsupported layout expression syntax";
constexpr std::string_view MSG_CALL = "only whitelisted direct calls without keywords are supported";

// Parentheses, call arguments and power operands nest by recursion; deeper
// nesting than this is refused as syntax so that no text can exhaust the stack.
constexpr int MAX_PARSE_NESTING = 200;

// ---- text ----

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Letters of any script may start a name token; the name rule later keeps
// only ASCII ones. Every non-ASCII byte of valid UTF-8 counts as a letter.
bool is_name_start(char c) { return is_ascii_letter(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

// Code points of well-formed UTF-8, or npos for anything else.
std::size_t utf8_code_points(std::string_view text) {
    return base::valid_utf8(text) ? base::utf8_length(text) : std::string_view::npos;
}

// Short-token equality without a library call; tokens are a few bytes long.
bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

bool follows_name_rule(std::string_view name) {
    if (name.empty() || !is_ascii_letter(name[0])) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; });
}

bool is_reserved_word(std::string_view w) {
    static constexpr std::array<std::string_view, 35> WORDS = {
        "False", "None",   "True",    "and",      "as",       "assert", "async", "await", "break",
        "class", "continue", "def",   "del",      "elif",     "else",   "except", "finally", "for",
        "from",  "global", "if",      "import",   "in",       "is",     "lambda", "nonlocal", "not",
        "or",    "pass",   "raise",   "return",   "try",      "while",  "with",  "yield"};
    if (w.size() < 2 || w.size() > 8) return false;
    return std::any_of(WORDS.begin(), WORDS.end(), [w](std::string_view word) { return same(word, w); });
}

// A decimal literal as a double; overflow gives infinity so that the number
// check names it, underflow gives zero.
double literal_value(std::string_view text) {
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc() && ptr == text.data() + text.size()) return value;
    if (ec != std::errc::result_out_of_range) return std::nan("");  // refused as not finite
    // Out of range: decide overflow or underflow from the decimal magnitude.
    long long magnitude = 0;
    bool seen_nonzero = false, in_fraction = false;
    std::size_t i = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        const char c = text[i];
        if (c == '.') {
            in_fraction = true;
        } else if (!seen_nonzero && c == '0') {
            if (in_fraction) --magnitude;
        } else if (!seen_nonzero) {
            seen_nonzero = true;
            if (!in_fraction) ++magnitude;
        } else if (!in_fraction) {
            ++magnitude;
        }
    }
    if (!seen_nonzero) return 0.0;
    if (i < text.size()) {
        long long exponent = 0;
        bool negative = false;
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        for (; i < text.size(); ++i) exponent = std::min(exponent * 10 + (text[i] - '0'), 1000000LL);
        magnitude += negative ? -exponent : exponent;
    }
    return magnitude > 0 ? HUGE_VAL : 0.0;
}

// ---- tokens ----

enum class Tok { number, pixel, name, keyword, op, end };

struct Token {
    Tok kind;
    std::string_view text;  // for pixel literals, the number without "px"
    int level = -1;         // binary operators: precedence level, loosest 0
};

// Binary operator levels from loosest to tightest, all left-associative:
// |, ^, &, shifts, + -, then * / // % @.
int binary_op_level(std::string_view op) {
    if (op.size() == 2) {
        if (same(op, "<<") || same(op, ">>")) return 3;
        return same(op, "//") ? 5 : -1;
    }
    switch (op[0]) {
        case '|': return 0;
        case '^': return 1;
        case '&': return 2;
        case '+': case '-': return 4;
        case '*': case '/': case '%': case '@': return 5;
        default: return -1;
    }
}
constexpr int BINARY_LEVELS = 6;

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> out;
    out.reserve(s.size() / 2 + 2);
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (is_blank(c)) {
            ++i;
            continue;
        }
        if (is_digit(c) || (c == '.' && i + 1 < s.size() && is_digit(s[i + 1]))) {
            const std::size_t start = i;
            while (i < s.size() && is_digit(s[i])) ++i;
            if (i < s.size() && s[i] == '.') {
                ++i;
                while (i < s.size() && is_digit(s[i])) ++i;
            }
            if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
                std::size_t j = i + 1;
                if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
                if (j < s.size() && is_digit(s[j])) {
                    while (j < s.size() && is_digit(s[j])) ++j;
                    i = j;
                }
            }
            const std::string_view number = s.substr(start, i - start);
            if (s.substr(i, 2) == "px" && (i + 2 >= s.size() || !is_name_char(s[i + 2]))) {
                const bool glued = start > 0 && (is_name_char(s[start - 1]) || s[start - 1] == '.');
                if (glued) expression_fail(std::string(MSG_SYNTAX));
                out.push_back({Tok::pixel, number});
                i += 2;
                continue;
            }
            if (i < s.size() && (is_name_char(s[i]) || s[i] == '.')) expression_fail(std::string(MSG_SYNTAX));
            out.push_back({Tok::number, number});
            continue;
        }
        if (is_name_start(c)) {
            const std::size_t start = i;
            while (i < s.size() && is_name_char(s[i])) ++i;
            const std::string_view word = s.substr(start, i - start);
            out.push_back({is_reserved_word(word) ? Tok::keyword : Tok::name, word});
            continue;
        }
        static constexpr std::array<std::string_view, 8> TWO = {"**", "//", "<<", ">>", "<=", ">=", "==", "!="};
        const std::string_view two = s.substr(i, 2);
        if (std::any_of(TWO.begin(), TWO.end(), [two](std::string_view op) { return same(op, two); })) {
            out.push_back({Tok::op, two, binary_op_level(two)});
            i += 2;
            continue;
        }
        static constexpr std::string_view ONE = "+-*/%@&|^~<>(),.=";
        if (ONE.find(c) != std::string_view::npos) {
            out.push_back({Tok::op, s.substr(i, 1), binary_op_level(s.substr(i, 1))});
            ++i;
            continue;
        }
        expression_fail(std::string(MSG_SYNTAX));
    }
    out.push_back({Tok::end, {}});
    return out;
}

// ---- tree ----

enum class Kind { number, pixel, constant, name, field, unary, binary, call, keyword, bool_op, compare };

struct Node {
    Kind kind;
    std::string_view text;  // literal text, name, field name, function keyword or operator
    int a = -1;             // operand, left operand, field base, callee, keyword value
    int b = -1;             // right operand
    int first = 0;          // call arguments / compare and bool operands, in `lists`
    int count = 0;
    double value = 0;       // a literal's number, set by the checking walk
};

struct Tree {
    std::vector<Node> nodes;
    std::vector<int> lists;
    int root = -1;
};

class Parser {
public:
    Parser(const std::vector<Token>& tokens, Tree& tree) : t_(tokens), tree_(tree) {}

    int parse() {
        const int root = expression();
        if (peek().kind != Tok::end) syntax();
        return root;
    }

private:
    [[noreturn]] static void syntax() { expression_fail(std::string(MSG_SYNTAX)); }

    const Token& peek() const { return t_[pos_]; }
    bool is_op(std::string_view op) const { return peek().kind == Tok::op && same(peek().text, op); }
    bool is_kw(std::string_view kw) const { return peek().kind == Tok::keyword && same(peek().text, kw); }
    void expect_op(std::string_view op) {
        if (!is_op(op)) syntax();
        ++pos_;
    }

    int add(Node n) {
        tree_.nodes.push_back(n);
        return static_cast<int>(tree_.nodes.size()) - 1;
    }
    int add_list(const std::vector<int>& items) {
        const int first = static_cast<int>(tree_.lists.size());
        tree_.lists.insert(tree_.lists.end(), items.begin(), items.end());
        return first;
    }

    struct Nesting {
        explicit Nesting(int& level) : level_(level) {
            if (++level_ > MAX_PARSE_NESTING) syntax();
        }
        ~Nesting() { --level_; }
        int& level_;
    };

    int expression() {
        Nesting guard(nesting_);
        return bool_chain("or", [this] { return bool_chain("and", [this] { return not_test(); }); });
    }

    template <typename Next>
    int bool_chain(std::string_view word, Next next) {
        const int first = next();
        if (!is_kw(word)) return first;
        std::vector<int> operands{first};
        while (is_kw(word)) {
            ++pos_;
            operands.push_back(next());
        }
        const int list = add_list(operands);
        return add({Kind::bool_op, word, -1, -1, list, static_cast<int>(operands.size())});
    }

    int not_test() {
        std::size_t nots = 0;
        while (is_kw("not")) ++pos_, ++nots;
        int operand = comparison();
        for (; nots > 0; --nots) operand = add({Kind::unary, "not", operand});
        return operand;
    }

    bool comparison_op() {
        static constexpr std::array<std::string_view, 6> OPS = {"<", ">", "<=", ">=", "==", "!="};
        if (peek().kind == Tok::op &&
            std::any_of(OPS.begin(), OPS.end(), [this](std::string_view op) { return same(op, peek().text); })) {
            ++pos_;
            return true;
        }
        if (is_kw("in")) {
            ++pos_;
            return true;
        }
        if (is_kw("is")) {
            ++pos_;
            if (is_kw("not")) ++pos_;
            return true;
        }
        if (is_kw("not") && t_[pos_ + 1].kind == Tok::keyword && t_[pos_ + 1].text == "in") {
            pos_ += 2;
            return true;
        }
        return false;
    }

    int comparison() {
        const int first = binary_level(0);
        std::vector<int> operands{first};
        while (comparison_op()) operands.push_back(binary_level(0));
        if (operands.size() == 1) return first;
        const int list = add_list(operands);
        return add({Kind::compare, "compare", -1, -1, list, static_cast<int>(operands.size())});
    }

    int binary_level(int level) {
        if (level == BINARY_LEVELS) return factor();
        int left = binary_level(level + 1);
        while (peek().kind == Tok::op && peek().level == level) {
            const std::string_view op = peek().text;
            ++pos_;
            const int right = binary_level(level + 1);
            left = add({Kind::binary, op, left, right});
        }
        return left;
    }

    int factor() {
        std::vector<std::string_view> ops;
        while (is_op("+") || is_op("-") || is_op("~")) {
            ops.push_back(peek().text);
            ++pos_;
        }
        int operand = power();
        for (auto it = ops.rbegin(); it != ops.rend(); ++it) operand = add({Kind::unary, *it, operand});
        return operand;
    }

    int power() {
        const int base = primary();
        if (!is_op("**")) return base;
        ++pos_;
        Nesting guard(nesting_);
        const int exponent = factor();
        return add({Kind::binary, "**", base, exponent});
    }

    int primary() {
        int node = atom();
        for (;;) {
            if (is_op(".")) {
                ++pos_;
                if (peek().kind != Tok::name) syntax();
                node = add({Kind::field, peek().text, node});
                ++pos_;
            } else if (is_op("(")) {
                node = call(node);
            } else {
                return node;
            }
        }
    }

    int call(int callee) {
        expect_op("(");
        Nesting guard(nesting_);
        std::vector<int> args;
        while (!is_op(")")) {
            if (peek().kind == Tok::name && t_[pos_ + 1].kind == Tok::op && t_[pos_ + 1].text == "=") {
                const std::string_view keyword = peek().text;
                pos_ += 2;
                args.push_back(add({Kind::keyword, keyword, expression()}));
            } else {
                args.push_back(expression());
            }
            if (is_op(",")) {
                ++pos_;
            } else if (!is_op(")")) {
                syntax();
            }
        }
        ++pos_;
        const int list = add_list(args);
        return add({Kind::call, {}, callee, -1, list, static_cast<int>(args.size())});
    }

    int atom() {
        const Token& tok = peek();
        switch (tok.kind) {
            case Tok::number:
                ++pos_;
                return add({Kind::number, tok.text});
            case Tok::pixel:
                ++pos_;
                return add({Kind::pixel, tok.text});
            case Tok::name:
                ++pos_;
                return add({Kind::name, tok.text});
            case Tok::keyword:
                if (tok.text == "True" || tok.text == "False" || tok.text == "None") {
                    ++pos_;
                    return add({Kind::constant, tok.text});
                }
                syntax();
            case Tok::op:
                if (tok.text == "(") {
                    ++pos_;
                    const int inner = expression();
                    expect_op(")");
                    return inner;
                }
                syntax();
            case Tok::end:
                break;
        }
        syntax();
    }

    const std::vector<Token>& t_;
    Tree& tree_;
    std::size_t pos_ = 0;
    int nesting_ = 0;
};

// Weight of each node in the limit count: the tree's root counts 1 and every
// node its own share, so a rectangle field counts 4 with its name and a call
// 3 with its callee.
std::size_t node_weight(const Node& n) {
    switch (n.kind) {
        case Kind::number:
        case Kind::constant:
        case Kind::call:
        case Kind::keyword:
            return 1;
        case Kind::name:
        case Kind::field:
        case Kind::unary:
        case Kind::binary:
        case Kind::bool_op:
            return 2;
        case Kind::pixel:
            return 4;
        case Kind::compare:
            return static_cast<std::size_t>(n.count);  // the node and one per operator
    }
    return 1;
}

constexpr std::array<std::string_view, 8> FIELDS = {"left", "top", "right", "bottom", "width", "height", "hcenter", "vcenter"};

struct Function {
    std::string_view name;
    int min_args;
    int max_args;
};
constexpr std::array<Function, 6> FUNCTIONS = {{
    {"min", 2, -1},
    {"max", 2, -1},
    {"clamp", 3, 3},
    {"abs", 1, 1},
    {"floor", 1, 1},
    {"ceil", 1, 1},
}};

const Function* find_function(std::string_view name) {
    for (const auto& f : FUNCTIONS) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

double checked_number(std::string_view description, double value) {
    if (!std::isfinite(value)) expression_fail(std::string(description) + " must be finite");
    return value;
}

// A parsed and fully checked expression.
struct Checked {
    Tree tree;
    int top = -1;                              // below the `expr` wrapper
    std::vector<std::string_view> rectangles;  // first-use order, without repeats
    std::vector<std::string_view> parameters;
};

void note(std::vector<std::string_view>& names, std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

void walk(Checked& c, int index, std::size_t depth) {
    if (depth > MAX_AST_DEPTH) expression_fail("expression exceeds AST depth limit");
    const Node& n = c.tree.nodes[static_cast<std::size_t>(index)];
    switch (n.kind) {
        case Kind::number:
            c.tree.nodes[static_cast<std::size_t>(index)].value = checked_number("literal", literal_value(n.text));
            return;
        case Kind::pixel:
            c.tree.nodes[static_cast<std::size_t>(index)].value =
                checked_number("pixel literal", literal_value(n.text));
            return;
        case Kind::constant:
            expression_fail("literal must be a finite numeric scalar");
        case Kind::name:
            if (!follows_name_rule(n.text)) expression_fail("only exact ASCII identifiers without dunder are supported");
            note(c.parameters, n.text);
            return;
        case Kind::field: {
            const Node& base = c.tree.nodes[static_cast<std::size_t>(n.a)];
            if (base.kind != Kind::name || std::find(FIELDS.begin(), FIELDS.end(), n.text) == FIELDS.end()) {
                expression_fail("only direct named rectangle fields are supported");
            }
            if (!follows_name_rule(base.text)) expression_fail("only exact ASCII identifiers without dunder are supported");
            note(c.rectangles, base.text);
            return;
        }
        case Kind::unary:
            if (n.text != "+" && n.text != "-") expression_fail("unsupported layout expression AST: UnaryOp");
            walk(c, n.a, depth + 1);
            return;
        case Kind::binary:
            if (n.text != "+" && n.text != "-" && n.text != "*" && n.text != "/") {
                expression_fail("unsupported layout expression AST: BinOp");
            }
            walk(c, n.a, depth + 1);
            walk(c, n.b, depth + 1);
            return;
        case Kind::call: {
            const Node& callee = c.tree.nodes[static_cast<std::size_t>(n.a)];
            bool keywords = false;
            for (int k = 0; k < n.count; ++k) {
                const int arg = c.tree.lists[static_cast<std::size_t>(n.first + k)];
                keywords = keywords || c.tree.nodes[static_cast<std::size_t>(arg)].kind == Kind::keyword;
            }
            if (callee.kind != Kind::name || keywords) expression_fail(std::string(MSG_CALL));
            const Function* f = find_function(callee.text);
            if (f == nullptr) expression_fail("unknown layout expression function: " + std::string(callee.text));
            if (n.count < f->min_args || (f->max_args >= 0 && n.count > f->max_args)) {
                expression_fail("invalid argument count for " + std::string(callee.text));
            }
            for (int k = 0; k < n.count; ++k) walk(c, c.tree.lists[static_cast<std::size_t>(n.first + k)], depth + 1);
            return;
        }
        case Kind::bool_op:
            expression_fail("unsupported layout expression AST: BoolOp");
        case Kind::compare:
            expression_fail("unsupported layout expression AST: Compare");
        case Kind::keyword:
            break;
    }
    expression_fail(std::string(MSG_SYNTAX));
}

Checked check(std::string_view expression) {
    const std::size_t length = utf8_code_points(expression);
    const bool only_blanks = std::all_of(expression.begin(), expression.end(), is_blank);
    if (length == std::string_view::npos || only_blanks) expression_fail("expression must be a nonempty string");
    if (length > MAX_EXPRESSION_LENGTH) expression_fail("expression exceeds length limit");
    if (expression.find("__") != std::string_view::npos) expression_fail("dunder syntax is forbidden");

    Checked c;
    const std::vector<Token> tokens = tokenize(expression);
    c.tree.nodes.reserve(tokens.size());
    Parser parser(tokens, c.tree);
    c.tree.root = parser.parse();

    std::size_t count = 1;
    for (const Node& n : c.tree.nodes) count += node_weight(n);
    if (count > MAX_AST_NODES) expression_fail("expression exceeds AST node limit");

    c.top = c.tree.root;
    const Node& root = c.tree.nodes[static_cast<std::size_t>(c.tree.root)];
    if (root.kind == Kind::call && c.tree.nodes[static_cast<std::size_t>(root.a)].kind == Kind::name &&
        c.tree.nodes[static_cast<std::size_t>(root.a)].text == "expr") {
        const int arg = root.count == 1 ? c.tree.lists[static_cast<std::size_t>(root.first)] : -1;
        if (arg < 0 || c.tree.nodes[static_cast<std::size_t>(arg)].kind == Kind::keyword) {
            expression_fail("expr wrapper requires exactly one expression");
        }
        c.top = arg;
    }
    walk(c, c.top, 0);
    for (std::string_view name : c.rectangles) {
        if (std::find(c.parameters.begin(), c.parameters.end(), name) != c.parameters.end()) {
            expression_fail("ambiguous rectangle and scalar identifier");
        }
    }
    return c;
}

// ---- evaluation ----

constexpr std::string_view MSG_MIXED = "mixed length/scalar dimensions";

Quantity quantity(double value, QuantityKind kind) { return {checked_number("quantity", value), kind}; }

double field_value(const Rect& r, std::string_view field) {
    if (field == "left") return r.left();
    if (field == "top") return r.top();
    if (field == "width") return r.width();
    if (field == "height") return r.height();
    if (field == "right") return r.left() + r.width();
    if (field == "bottom") return r.top() + r.height();
    if (field == "hcenter") return r.left() + r.width() / 2;
    return r.top() + r.height() / 2;  // vcenter
}

class Evaluator {
public:
    Evaluator(const Checked& c, const ExpressionInputs& inputs, double unit_scale)
        : c_(c), inputs_(inputs), unit_scale_(unit_scale) {}

    Quantity eval(int index) const {
        const Node& n = c_.tree.nodes[static_cast<std::size_t>(index)];
        switch (n.kind) {
            case Kind::number:
                return {n.value, QuantityKind::scalar};
            case Kind::pixel:
                return quantity(n.value * unit_scale_, QuantityKind::length);
            case Kind::name:
                return {*inputs_.parameter(n.text), QuantityKind::scalar};
            case Kind::field: {
                const Node& base = c_.tree.nodes[static_cast<std::size_t>(n.a)];
                return quantity(field_value(*inputs_.rectangle(base.text), n.text), QuantityKind::length);
            }
            case Kind::unary: {
                const Quantity q = eval(n.a);
                return n.text == "-" ? Quantity{-q.value, q.kind} : q;
            }
            case Kind::binary:
                return binary(n.text, eval(n.a), eval(n.b));
            case Kind::call:
                return call(n);
            default:
                break;
        }
        expression_fail(std::string(MSG_SYNTAX));
    }

private:
    static Quantity binary(std::string_view op, Quantity l, Quantity r) {
        if (op == "+" || op == "-") {
            if (l.kind != r.kind) expression_fail(std::string(MSG_MIXED));
            return quantity(op == "+" ? l.value + r.value : l.value - r.value, l.kind);
        }
        if (op == "*") {
            if (l.is_length() && r.is_length()) expression_fail("multiplication of two lengths is unsupported");
            const bool length = l.is_length() || r.is_length();
            return quantity(l.value * r.value, length ? QuantityKind::length : QuantityKind::scalar);
        }
        if (r.value == 0) expression_fail("division by zero");
        if (!l.is_length() && r.is_length()) expression_fail("scalar divided by length is unsupported");
        const bool length = l.is_length() && !r.is_length();
        return quantity(l.value / r.value, length ? QuantityKind::length : QuantityKind::scalar);
    }

    Quantity call(const Node& n) const {
        const std::string_view name = c_.tree.nodes[static_cast<std::size_t>(n.a)].text;
        std::array<Quantity, 3> few{};
        std::vector<Quantity> many;
        const Quantity* args = few.data();
        if (n.count <= 3) {
            for (int k = 0; k < n.count; ++k) few[static_cast<std::size_t>(k)] = arg(n, k);
        } else {
            many.reserve(static_cast<std::size_t>(n.count));
            for (int k = 0; k < n.count; ++k) many.push_back(arg(n, k));
            args = many.data();
        }
        if (name == "abs") return {std::fabs(args[0].value), args[0].kind};
        if (name == "floor" || name == "ceil") {
            if (args[0].is_length()) expression_fail("floor/ceil accept scalars only");
            return quantity(name == "floor" ? std::floor(args[0].value) : std::ceil(args[0].value),
                            QuantityKind::scalar);
        }
        for (int k = 1; k < n.count; ++k) {
            if (args[k].kind != args[0].kind) expression_fail(std::string(MSG_MIXED));
        }
        if (name == "clamp") {
            const double value = args[0].value, lower = args[1].value, upper = args[2].value;
            if (lower > upper) expression_fail("clamp lower bound exceeds upper bound");
            return {std::min(upper, std::max(lower, value)), args[0].kind};
        }
        Quantity best = args[0];
        for (int k = 1; k < n.count; ++k) {
            if (name == "min" ? args[k].value < best.value : args[k].value > best.value) best = args[k];
        }
        return best;
    }

    Quantity arg(const Node& n, int k) const { return eval(c_.tree.lists[static_cast<std::size_t>(n.first + k)]); }

    const Checked& c_;
    const ExpressionInputs& inputs_;
    double unit_scale_;
};

class MapInputs final : public ExpressionInputs {
public:
    MapInputs(const RectMap& rects, const ScalarMap& params) : rects_(rects), params_(params) {}
    const Rect* rectangle(std::string_view name) const override {
        const auto it = rects_.find(name);
        return it == rects_.end() ? nullptr : &it->second;
    }
    const double* parameter(std::string_view name) const override {
        const auto it = params_.find(name);
        return it == params_.end() ? nullptr : &it->second;
    }

private:
    const RectMap& rects_;
    const ScalarMap& params_;
};

}  // namespace

Quantity evaluate_expression(std::string_view expression, const ExpressionInputs& inputs, double unit_scale) {
    const Checked c = check(expression);
    checked_number("unit_scale", unit_scale);
    if (!(unit_scale > 0)) expression_fail("unit_scale must be positive");
    for (std::string_view name : c.rectangles) {
        if (inputs.rectangle(name) == nullptr) expression_fail("missing rectangle: " + std::string(name));
    }
    for (std::string_view name : c.parameters) {
        const double* value = inputs.parameter(name);
        if (value == nullptr) expression_fail("missing scalar parameter: " + std::string(name));
        checked_number("parameter " + std::string(name), *value);
    }
    return Evaluator(c, inputs, unit_scale).eval(c.top);
}

Quantity evaluate_expression(std::string_view expression, const RectMap& rectangles, double unit_scale,
                             const ScalarMap& parameters) {
    return evaluate_expression(expression, MapInputs(rectangles, parameters), unit_scale);
}

ExpressionDependencies dependency_names(std::string_view expression) {
    const Checked c = check(expression);
    ExpressionDependencies deps;
    for (std::string_view name : c.rectangles) deps.rectangles.emplace(name);
    for (std::string_view name : c.parameters) deps.parameters.emplace(name);
    return deps;
}

}  // namespace mini_torvek
