// libFuzzer target for the page document build. The input is the page's
// index.html (updates deliver page files). Every input must end in a built
// document or one of the build's own refusals, and a built document, read by
// an independent HTML5 parser as a browser reads it, must hold:
//   - the security policy as the element right after the charset element,
//     both the first elements of the head;
//   - no event handler attribute with code in it;
//   - no attribute whose value is a script URL.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "mini_torvek/shell/page/page_document.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void bug(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(std::min<std::size_t>(detail.size(), 400)), detail.data());
    std::abort();
}

void write(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A resource folder with the files a page may refer to, removed at exit.
// Held for the whole run (never destroyed), so the exit handler can use it.
const fs::path& resources() {
    static const fs::path* root = [] {
        std::string pattern = (fs::temp_directory_path() / "torvek-page-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) bug("cannot make the fuzzing folder");
        auto* r = new fs::path(fs::path(pattern) / "resources");
        write(*r / "web-ui" / "style.css", "body { background: url(assets/bg.png); }\n");
        write(*r / "web-ui" / "app.js", "document.body.dataset.ready = '1';\n");
        write(*r / "web-ui" / "assets" / "bg.png", "PNG");
        write(*r / "fonts" / "k.woff2", "FONT");
        return r;
    }();
    static const int cleanup = std::atexit([] {
        std::error_code ec;
        fs::remove_all(root->parent_path(), ec);
    });
    (void)cleanup;
    return *root;
}

std::string_view text_of(const char* s) { return s ? std::string_view(s) : std::string_view(); }

bool is_element(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

std::string_view attribute(const GumboNode* n, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    return a ? text_of(a->value) : std::string_view();
}

// The element children of the head must begin with the charset element and
// the policy for the nonce that the policy itself names.
void check_policy_leads_head(const GumboNode* html, std::string_view document) {
    const GumboNode* head = nullptr;
    for (unsigned i = 0; i < html->v.element.children.length && !head; ++i) {
        const auto* child = static_cast<const GumboNode*>(html->v.element.children.data[i]);
        if (is_element(child) && child->v.element.tag == GUMBO_TAG_HEAD) head = child;
    }
    if (!head) bug("built document without a head", document);
    std::vector<const GumboNode*> elements;
    for (unsigned i = 0; i < head->v.element.children.length && elements.size() < 2; ++i) {
        const auto* child = static_cast<const GumboNode*>(head->v.element.children.data[i]);
        if (is_element(child)) elements.push_back(child);
    }
    if (elements.size() < 2 || elements[0]->v.element.tag != GUMBO_TAG_META ||
        attribute(elements[0], "charset") != "utf-8" || elements[1]->v.element.tag != GUMBO_TAG_META ||
        attribute(elements[1], "http-equiv") != "Content-Security-Policy") {
        bug("the policy is not the first thing of the head", document);
    }
    const std::string_view content = attribute(elements[1], "content");
    const auto at = content.find("'nonce-");
    const auto end = at == std::string_view::npos ? at : content.find('\'', at + 7);
    if (end == std::string_view::npos ||
        content != mini_torvek::content_security_policy(content.substr(at + 7, end - at - 7))) {
        bug("the policy is not the program's", document);
    }
}

bool event_handler(std::string_view name, std::string_view value) {
    if (name.size() < 3 || name.substr(0, 2) != "on") return false;
    for (const char c : name) {
        if (!(c >= 'a' && c <= 'z')) return false;
    }
    return value.find_first_not_of(" \t\n\r\f") != std::string_view::npos;
}

// A URL parser drops tabs and line breaks anywhere and C0 controls and
// spaces at the start, and compares the scheme without case.
bool script_url(std::string_view value) {
    std::string folded;
    for (const char c : value) {
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (folded.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
        folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return folded.rfind("javascript:", 0) == 0;
}

void check_attributes(const GumboNode* node, std::string_view document) {
    if (!is_element(node)) return;
    const GumboVector& attributes = node->v.element.attributes;
    for (unsigned i = 0; i < attributes.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attributes.data[i]);
        if (event_handler(text_of(a->name), text_of(a->value))) bug("event handler in a built document", document);
        if (script_url(text_of(a->value))) bug("script URL in a built document", document);
    }
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
        check_attributes(static_cast<const GumboNode*>(children.data[i]), document);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& root = resources();
    write(root / "web-ui" / "index.html", std::string_view(reinterpret_cast<const char*>(data), size));
    std::string html;
    try {
        html = mini_torvek::page_html(root);
    } catch (const std::invalid_argument&) {
        return 0;  // one of the build's own refusals
    } catch (const std::exception& e) {
        bug("a failure that is not one of the build's refusals", e.what());
    }
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    check_policy_leads_head(output->root, html);
    check_attributes(output->root, html);
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return 0;
}
