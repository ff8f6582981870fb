// Every control of the shipped page over the shipped engine (the program's
// own engine module in a real engine child): each tab, and each button of
// every tab and of the window's top, clicked as a user would click it (a
// confirmation answered yes), either reaches a handler of the program that
// answers it (the window host's or the engine's, never refused as an action
// nobody handles) or changes the page itself; each choice list whose change
// sends a request reaches a handler the same way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/fake_cli.hpp"
#include "host_harness.hpp"
#include "mini_torvek/core/shared_texts.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"

namespace page_controls_test {
using namespace host_harness;

// The page's way to the program (the web view's message channel under its
// frozen bridge), wrapped so that every answer is kept (the snapshot poll
// aside) with the number of requests still unanswered, and the changes made
// to the part of the page under test counted.
constexpr const char* RECORDER = R"JS(
  if (window.__audit) return true;
  const audit = window.__audit = { log: [], inflight: 0, changes: 0, area: null, done: [], mark: 0 };
  const channel = window.webkit.messageHandlers.torvek;
  const forward = channel.postMessage.bind(channel);
  const recorded = async function (text) {
    const action = JSON.parse(text).action;
    const polled = action === "snapshot";
    if (!polled) audit.inflight++;
    try {
      const reply = await forward(text);
      if (!polled) {
        let answer = {};
        try { answer = JSON.parse(reply); } catch (error) {}
        const failure = answer && typeof answer.error === "object" && answer.error ? answer.error : {};
        audit.log.push({ action: action, ok: !!answer && answer.ok === true, code: failure.code || null, message: failure.message || null });
      }
      return reply;
    } finally {
      if (!polled) audit.inflight--;
    }
  };
  channel.postMessage = recorded;
  new MutationObserver(function (records) {
    for (const r of records) if (audit.area && audit.area.contains(r.target)) audit.changes++;
  }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  return window.webkit.messageHandlers.torvek.postMessage === recorded;
)JS";

// Clicks the next control of `area` not clicked yet (for the window's top,
// only controls outside every tab) and answers its name, or null when none
// is left. A row's controls (they have no id) go before the area's own, so
// that a row is used before a control of the area empties its list.
std::string next_control(const std::string& area) {
    return "const audit = window.__audit; const area = document.querySelector(" + json(area).dump() + ");"
           "const top = " + json(area == "body").dump() + ";"
           "const seen = new Map(); const waiting = [];"
           "const usable = c => !c.disabled && c.getClientRects().length > 0 && !c.closest('dialog') &&"
           "  !(top && c.closest('.tab-panel, #work-tabs'));"
           "for (const c of area.querySelectorAll('button, select')) {"
           "  if (!usable(c)) continue;"
           "  if (c.tagName === 'SELECT' && c.options.length < 2) continue;"
           "  const base = c.id ? '#' + c.id : c.tagName.toLowerCase() + '.' + c.className + ' ' + c.textContent.trim().slice(0, 24);"
           "  const n = seen.get(base) || 0; seen.set(base, n + 1);"
           "  const name = (c.id ? '' : " + json(area).dump() + " + ' ') + base + (c.id ? '' : ' #' + n);"
           "  if (!audit.done.includes(name)) waiting.push({ c: c, name: name });"
           "}"
           "const next = waiting.find(w => !w.c.id) || waiting[0];"
           "if (!next) return null;"
           "const c = next.c;"
           "audit.done.push(next.name); audit.area = area; audit.changes = 0; audit.mark = audit.log.length;"
           "if (c.tagName === 'SELECT') {"
           "  c.selectedIndex = (c.selectedIndex + 1) % c.options.length; c.dispatchEvent(new Event('change', { bubbles: true }));"
           "  return 'select ' + next.name;"
           "}"
           "c.click(); return next.name;";
}

// Answers an open dialog yes (its last button) and tells whether every
// request the click started has been answered.
constexpr const char* SETTLED = R"JS(
  const dialog = document.getElementById("app-dialog");
  if (dialog.open) {
    window.__audit.dialog = true;
    const buttons = dialog.querySelectorAll("#dialog-actions button");
    if (buttons.length) buttons[buttons.length - 1].click();
    return false;
  }
  return window.__audit.inflight === 0;
)JS";

constexpr const char* OUTCOME = R"JS(
  const audit = window.__audit;
  const out = { requests: audit.log.slice(audit.mark), changes: audit.changes, dialog: audit.dialog === true };
  audit.dialog = false;
  return out;
)JS";

// Why an answer shows that no handler of the program took the request.
std::string unhandled(const json& answer) {
    const std::string code = answer.value("code", json()).is_string() ? answer["code"].get<std::string>() : "";
    const std::string message = answer.value("message", json()).is_string() ? answer["message"].get<std::string>() : "";
    if (code == "host_rejected") return "refused by the window host: " + message;
    if (code == "engine_request_failed") return "never answered by the engine: " + message;
    if (message == std::string(mini_torvek::texts::MSG_UNSUPPORTED_UI_REQUEST)) return "no handler in the engine";
    return "";
}

TEST(PageControls, EveryControlOfEveryTabReachesTheProgramOrChangesThePage) {
    Harness h;
    // The other GUI tests run copies of the program at the same time; the
    // guard's check for them would refuse every job the page starts.
    h.options.controller_factory = [&h](const fs::path& location, mini_torvek::ExecutionGuard guard) {
        mini_torvek::ExecutionGuard alone = [guard] {
            try {
                guard();
            } catch (const mini_torvek::OtherProgramRunning&) {
            }
        };
        auto c = std::make_unique<TestController>(location, std::move(alone), h.install_root, h.engine_command);
        h.controller = c.get();
        return std::unique_ptr<mini_torvek::WindowController>(std::move(c));
    };
    // A saved quest mission, so that its row's controls are there.
    const json mission = {{"quest_id", 7658096},
                          {"quest_title", "케이틴의 달걀 심부름"},
                          {"character_id", "character-1"},
                          {"source", "Arbeit"}};
    const json quests = {{"schema", 1},
                         {"items", json::array({{{"id", "0123456789abcdef0123456789abcdef"},
                                                 {"mission", mission},
                                                 {"status", "pending"},
                                                 {"detail", ""}}})},
                         {"running_id", nullptr}};
    // The game's tool answers the lists whose rows carry controls: the bag
    // (its materials for the bag cleanup), the quick gathering names, the
    // instruments and the scores.
    fixtures::FakeCli tool(h.dir / "tool");
    tool.reply("status", {{"pipe", "connected"}});
    tool.reply("capabilities", {{"commands", json::array({{{"Command", "get_items"}},
                                                         {{"Command", "get_gatherable_items"}},
                                                         {{"Command", "get_instruments"}},
                                                         {{"Command", "get_music_scores"}}})}});
    tool.reply("get_items", {{"items", json::array({{{"DisplayName", "사과"},
                                                     {"Category", "Ingredient"},
                                                     {"Count", 12},
                                                     {"Location", "inventory"},
                                                     {"IsLocked", false}}})}});
    tool.reply("get_gatherable_items", json::array({"사과나무", "밀밭"}));
    tool.reply("get_instruments", json::array({{{"Name", "류트"}}}));
    tool.reply("get_music_scores", json::array({{{"DisplayTitle", "봄의 노래"}}}));
    fixtures::write_text(h.data / "settings" / "state.json",
                         json{{"cli_path", tool.executable().string()}, {"quest_queue", quests}}.dump());
    std::vector<std::string> faults;
    const auto failure = h.run([&](mini_torvek::WebHost& host) {
        const CloseWhenDone done{host};
        ASSERT_EQ(Harness::script(host, RECORDER), true) << "the page's way to the program could not be watched";
        // Rows whose controls the crawl then finds: two gathering tasks of
        // the operating queue, added from their form, and a name for the
        // life queue's saved list.
        for (const char* goal : {"4", "5"}) {
            Harness::script(host, std::string("document.getElementById('tab-tasks').click();"
                                              "const k = document.getElementById('task-kind'); k.value = 'gather';"
                                              "k.dispatchEvent(new Event('change'));"
                                              "document.getElementById('gather-node').value = 'apple-tree';"
                                              "document.getElementById('gather-goal').value = '") + goal +
                                      "'; document.getElementById('task-add').click(); return 0;");
            ASSERT_TRUE(Harness::wait_for_script(
                host, std::string("return document.querySelectorAll('#operation-items li[data-state]').length === ") +
                          (goal[0] == '4' ? "1" : "2") + ";"))
                << Harness::script(host, "return document.getElementById('task-error').textContent;");
        }
        // The bag read first, so that the bag cleanup finds its materials;
        // names for the two saved lists.
        Harness::script(host, "document.getElementById('tab-stock').click();"
                              "document.getElementById('inventory-refresh').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('inventory-rows').textContent.includes('사과');"))
            << Harness::script(host, "return document.getElementById('panel-stock').textContent;");
        Harness::script(host, "document.getElementById('life-list-title').value = '저장 목록';"
                              "document.getElementById('cleanup-list-title').value = '정리 목록'; return 0;");
        const json tabs = Harness::script(host, "return [...document.querySelectorAll('#work-tabs .tab')].map(t => t.dataset.tab);");
        ASSERT_GT(tabs.size(), 1u);
        std::vector<std::string> areas = {"body"};
        for (const json& tab : tabs) areas.push_back(tab.get<std::string>());
        for (const std::string& area : areas) {
            // Whether some control of the area was answered by its handler:
            // a page whose script failed would have nothing to check.
            bool answered = false;
            std::string selector = "body";
            if (area != "body") {
                // The tab itself shows its panel and only it.
                Harness::script(host, "document.querySelector('#work-tabs .tab[data-tab=\"" + area + "\"]').click(); return 0;");
                const json shown = Harness::script(
                    host, "return [...document.querySelectorAll('.tab-panel')].filter(p => !p.hidden).map(p => p.dataset.tabPanel);");
                if (shown != json::array({area})) faults.push_back("tab " + area + " shows " + shown.dump());
                selector = "[data-tab-panel=\"" + area + "\"]";
            }
            // Controls appear as others are used (rows of a queue, an editor):
            // each is clicked once, in the page's order, and they run out.
            bool ran_out = false;
            for (int bound = 0; bound < 400 && !ran_out; ++bound) {
                // A click may have moved to another tab (the editor of an
                // item opens the form it edits): each area is used from its own.
                if (area != "body") {
                    Harness::script(host, "const t = document.querySelector('#work-tabs .tab[data-tab=\"" + area +
                                              "\"]'); if (t.getAttribute('aria-selected') !== 'true') t.click(); return 0;");
                }
                const json control = Harness::script(host, next_control(selector));
                if (!control.is_string()) {
                    ran_out = true;
                    break;
                }
                const std::string name = area + " " + control.get<std::string>();
                if (!Harness::wait_for_script(host, SETTLED)) {
                    faults.push_back(name + ": its requests were never answered");
                    continue;
                }
                const json outcome = Harness::script(host, OUTCOME);
                for (const json& answer : outcome["requests"]) {
                    const std::string why = unhandled(answer);
                    if (!why.empty()) faults.push_back(name + " → " + answer["action"].get<std::string>() + ": " + why);
                    else answered = true;
                }
                const bool select = name.find(" select ") != std::string::npos;
                if (!select && outcome["requests"].empty() && outcome["changes"] == 0 && outcome["dialog"] == false) {
                    faults.push_back(name + ": leads nowhere (no request, nothing changed)");
                }
            }
            if (!ran_out) faults.push_back(area + ": new controls kept appearing");
            if (!answered) faults.push_back(area + ": no control reached the program");
        }
    });
    EXPECT_FALSE(failure) << *failure;
    EXPECT_TRUE(faults.empty()) << json(faults).dump(1);
}

}  // namespace page_controls_test
