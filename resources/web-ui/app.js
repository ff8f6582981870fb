"use strict";

// Torvek's page. Everything it shows comes from the host through
// NativeAPI.request(action, payload); text from outside is always set as
// text, never parsed as markup.
(function () {
  const POLL_MS = 1000;
  const SCALE_MIN = 75;
  const SCALE_MAX = 150;
  const SCALE_STEP = 5;
  const LOG_LINES = 12;

  const state = {
    ready: false,
    closing: false,
    main: "status",     // the view shown in the work area
    mapPanel: null,     // the map panel, once the page has started
  };

  const page = {
    bootstrap: null,
    sections: {},
    epoch: null,
    revisions: {},
    polling: false,
    timer: 0,
    scale: 100,
    unsaved: null,       // settings patch not yet saved
    saving: null,        // the running save, if any
  };

  function byId(id) {
    return document.getElementById(id);
  }

  function setText(id, text) {
    const element = byId(id);
    if (element) element.textContent = text == null ? "" : String(text);
  }

  function messageOf(error) {
    if (error && typeof error.message === "string" && error.message) return error.message;
    return String(error);
  }

  async function request(action, payload) {
    const api = window.NativeAPI;
    if (!api || typeof api.request !== "function") {
      throw new Error("내장 화면 연결을 찾지 못했습니다.");
    }
    const answer = await api.request(action, payload);
    if (!answer || typeof answer !== "object") {
      throw new Error("UI 응답 형식이 올바르지 않습니다.");
    }
    if (answer.ok !== true) {
      const failure = answer.error && typeof answer.error === "object" ? answer.error : {};
      const error = new Error(typeof failure.message === "string" && failure.message ? failure.message : "UI 요청이 거부되었습니다.");
      error.code = failure.code;
      throw error;
    }
    return answer.data;
  }

  // --- dialog ---

  function showDialog(title, message) {
    const dialog = byId("app-dialog");
    setText("dialog-title", title);
    setText("dialog-content", message);
    const actions = byId("dialog-actions");
    actions.replaceChildren();
    const confirm = document.createElement("button");
    confirm.type = "button";
    confirm.textContent = "확인";
    confirm.addEventListener("click", function () { dialog.close(); });
    actions.appendChild(confirm);
    if (!dialog.open) dialog.showModal();
  }

  // --- product and engine status ---

  function renderProduct(data) {
    const identity = data && typeof data.product_identity === "object" && data.product_identity ? data.product_identity : {};
    const name = typeof identity.product_name === "string" && identity.product_name ? identity.product_name : "Torvek";
    const version = typeof data.version === "string" ? data.version : (typeof identity.version === "string" ? identity.version : "");
    setText("product-name", name);
    setText("product-version", version ? "버전 " + version + (typeof identity.revision === "string" ? " · " + identity.revision : "") : "");
  }

  // A time the engine wrote (ISO 8601 with its zone) in the user's local
  // time, "2026-10-23 14:05:09"; any other text is shown as it is.
  function localTime(text) {
    if (typeof text !== "string") return text == null ? "" : String(text);
    const date = /^\d{4}-\d{2}-\d{2}T/.test(text) ? new Date(text) : null;
    if (!date || Number.isNaN(date.getTime())) return text;
    const two = function (n) { return String(n).padStart(2, "0"); };
    return date.getFullYear() + "-" + two(date.getMonth() + 1) + "-" + two(date.getDate()) + " " +
      two(date.getHours()) + ":" + two(date.getMinutes()) + ":" + two(date.getSeconds());
  }

  // Only the local time of day of such a time, "14:05:09".
  function localClock(text) {
    const local = localTime(text);
    return /^\d{4}-\d{2}-\d{2} /.test(local) ? local.slice(11) : local;
  }

  function setBadge(kind, text) {
    const badge = byId("engine-badge");
    badge.dataset.state = kind;
    badge.textContent = text;
  }

  function errorText(value) {
    if (!value) return "";
    if (typeof value === "string") return value;
    if (typeof value === "object") {
      if (typeof value.message === "string") return value.message;
      if (typeof value.error === "string") return value.error;
    }
    return "";
  }

  function renderStatus() {
    const sections = page.sections;
    const status = typeof sections.status === "string" && sections.status ? sections.status : "대기 중";
    setText("engine-status", status);
    const problem = errorText(sections.error);
    const detail = byId("engine-detail");
    detail.hidden = !problem;
    detail.textContent = problem;
    if (sections.busy === true) {
      setBadge("busy", "작업 중");
    } else {
      setBadge("ready", "엔진 연결됨");
    }

    const list = byId("status-log");
    const lines = Array.isArray(sections.logs) ? sections.logs.slice(-LOG_LINES).reverse() : [];
    list.replaceChildren();
    if (!lines.length) {
      const item = document.createElement("li");
      item.className = "empty";
      item.textContent = "아직 기록이 없습니다.";
      list.appendChild(item);
    }
    for (const line of lines) {
      const item = document.createElement("li");
      item.textContent = typeof line === "string" ? line : (line && typeof line.message === "string" ? line.message : JSON.stringify(line));
      list.appendChild(item);
    }

    const warning = typeof sections.log_warning === "string" ? sections.log_warning : "";
    showError("log-warning", warning);
    renderJob(sections.job, sections.busy === true, sections.reset_pending === true);
    renderLights(sections.health);
    renderPreparation(sections.coordinate_preparation);
    renderQueue(sections.operation_queue);
    renderOndri(sections.ondri_queue);
    renderQuests();
    renderMapWorkspace(sections.map_workspace);
    renderLifeQueue();
    renderCleanup();
    renderChat(false);
    renderIdentity(false);
    renderMusicQueue();
    renderProfiles();
    renderRules(sections.execution_rules);

    const patch = sections.patch && typeof sections.patch === "object" ? sections.patch : null;
    setText("update-line", patch && typeof patch.message === "string" ? patch.message : "");
    renderPatch(patch);
  }

  // --- job, health lights and coordinate preparation ---

  const JOB_NAMES = {
    dungeon: "던전 반복", nightmare_drill: "나이트메어 드릴", gather: "채집", processing: "가공",
    fishing: "현장 수동낚시", life_queue: "채집/가공 큐", bag_cleanup: "가방정리", map_move: "지도 이동",
    quick: "커넥터 퀵", music_action: "악기/악보", music_queue: "연주 큐", chat: "멘트 전송", arbeit: "아르바이트",
  };

  function jobName(kind) {
    return Object.prototype.hasOwnProperty.call(JOB_NAMES, kind) ? JOB_NAMES[kind] : String(kind || "");
  }

  function renderJob(job, busy, resetPending) {
    let text = "실행 중인 작업 없음";
    if (job && typeof job === "object") {
      const name = jobName(job.kind);
      if (busy && !job.finished) {
        text = "실행 중: " + name + (typeof job.started === "string" ? " · 시작 " + localClock(job.started) : "");
      } else {
        text = "마지막 작업: " + name + (typeof job.finished === "string" ? " · 종료 " + localClock(job.finished) : "");
      }
    } else if (busy) {
      text = "확인 작업 중";
    }
    if (resetPending) text += " · 작업 초기화 대기";
    setText("job-state", text);
  }

  // `answered` counts check answers, so a snapshot that left before an
  // answer never paints older lights over it.
  const check = { running: false, answered: 0 };

  function renderLights(health) {
    const records = health && typeof health === "object" ? health : {};
    for (const item of document.querySelectorAll("#health-lights .light")) {
      const record = records[item.dataset.kind];
      const known = record && typeof record === "object";
      const lightState = known && typeof record.state === "string" ? record.state : "unknown";
      item.dataset.state = lightState;
      item.querySelector(".light-message").textContent = known && typeof record.message === "string" ? record.message : "미확인";
    }
    for (const button of document.querySelectorAll("[data-section-view]")) {
      button.addEventListener("click", function () { showSection(button.dataset.sectionView); });
    }
    for (const button of document.querySelectorAll("#health-lights .light-check")) {
      button.disabled = check.running || state.closing;
    }
  }

  function number(value) {
    return Number.isFinite(value) ? value.toLocaleString("ko-KR") : "0";
  }

  function renderPreparation(preparation) {
    const element = byId("coordinate-preparation");
    if (!preparation || typeof preparation !== "object") return;
    // While the aspect check prepares, the stage the engine is in.
    const progress = byId("coordinate-progress");
    const stage = typeof preparation.stage === "string" ? preparation.stage : "";
    progress.hidden = !stage;
    progress.textContent = stage ? "좌표 준비 진행 중 · " + stage : "";
    const ready = preparation.ready === true;
    element.dataset.ready = ready ? "true" : "false";
    if (ready) {
      const size = Number.isFinite(preparation.width) && Number.isFinite(preparation.height)
        ? preparation.width + "×" + preparation.height + " · " : "";
      element.textContent = size + "경로 좌표 " + number(preparation.target_count) + "개 준비 (" +
        number(preparation.bundle_count) + "묶음)" +
        (preparation.unavailable_count > 0 ? " · 계산 불가 조건 " + number(preparation.unavailable_count) + "개" : "");
    } else {
      const reason = typeof preparation.reason === "string" && preparation.reason ? preparation.reason : "아직 준비하지 않았습니다.";
      element.textContent = "좌표 준비 필요 · " + reason;
    }
  }

  async function runCheck(kind) {
    if (check.running) return;
    check.running = true;
    renderLights(page.sections.health);
    showError("check-error", "");
    try {
      const result = await request("diagnose", { kind: kind });
      // The light follows the next snapshot; show the answer at once.
      const health = Object.assign({}, page.sections.health);
      const previous = health[kind] && typeof health[kind] === "object" ? health[kind] : {};
      health[kind] = Object.assign({}, previous, result, { state: lightStateOf(kind, result) });
      page.sections.health = health;
      check.answered += 1;
    } catch (error) {
      showRefusal("check-error", messageOf(error));
    } finally {
      check.running = false;
      renderLights(page.sections.health);
    }
  }

  // The engine's own rule for a light, for the moment before the next poll.
  function lightStateOf(kind, result) {
    if (!result || typeof result !== "object") return "unknown";
    if (kind === "client") {
      if (result.present !== true) return "error";
      if (result.window_found !== true || result.process_count !== 1) return "warning";
    } else if (kind === "aspect") {
      if (result.applicable !== true || result.trial === true || result.preparation_warning === true) return "warning";
    }
    return "ok";
  }


  // --- small form helpers ---

  function element(tag, props, children) {
    const node = document.createElement(tag);
    for (const key of Object.keys(props || {})) {
      if (key === "text") node.textContent = props[key];
      else if (key === "dataset") Object.assign(node.dataset, props[key]);
      else node[key] = props[key];
    }
    for (const child of children || []) node.appendChild(child);
    return node;
  }

  function choice(value, label) {
    return element("option", { value: String(value), text: String(label) });
  }

  function labelled(text, control) {
    return element("label", {}, [element("span", { text: text }), control]);
  }

  function selectOf(id, entries) {
    const select = element("select", { id: id });
    for (const entry of entries) select.appendChild(choice(entry[0], entry[1]));
    return select;
  }

  function numberInput(id, value, min, max, step) {
    return element("input", { id: id, type: "number", value: String(value), min: String(min), max: String(max), step: String(step || 1) });
  }

  function checkbox(id, checked) {
    return element("input", { id: id, type: "checkbox", checked: checked === true });
  }

  function valueOf(id) {
    const node = byId(id);
    if (!node) return undefined;
    if (node.type === "checkbox") return node.checked;
    if (node.type === "number") return node.value === "" ? null : Number(node.value);
    return node.value;
  }

  // The up, down and remove buttons of one saved-queue row, sent through
  // `act` as the queue's own move and remove actions.
  function itemButtons(item, act, prefix) {
    const buttons = [];
    for (const entry of [["up", "위로"], ["down", "아래로"]]) {
      const button = element("button", { type: "button", text: entry[1], className: "item-" + entry[0] });
      button.addEventListener("click", function () { act(prefix + "_move", { id: item.id, direction: entry[0] }); });
      buttons.push(button);
    }
    const remove = element("button", { type: "button", text: "삭제", className: "item-remove" });
    remove.addEventListener("click", function () { act(prefix + "_remove", { id: item.id }); });
    buttons.push(remove);
    return buttons;
  }

  function confirmDialog(title, message) {
    return new Promise(function (resolve) {
      const dialog = byId("app-dialog");
      setText("dialog-title", title);
      setText("dialog-content", message);
      const actions = byId("dialog-actions");
      actions.replaceChildren();
      const answer = function (value) { return function () { dialog.close(); resolve(value); }; };
      const yes = element("button", { type: "button", text: "확인", id: "dialog-confirm" });
      yes.addEventListener("click", answer(true));
      const no = element("button", { type: "button", text: "취소", id: "dialog-cancel" });
      no.addEventListener("click", answer(false));
      actions.appendChild(no);
      actions.appendChild(yes);
      if (!dialog.open) dialog.showModal();
    });
  }

  // --- stop and resets ---

  async function stopAll() {
    try {
      const answer = await request("stop", {});
      setText("stop-note", answer && answer.cancel_requested ? "작업 취소를 요청했습니다." : "실행 중인 작업이 없습니다. 큐를 멈췄습니다.");
    } catch (error) {
      setText("stop-note", messageOf(error));
    }
  }

  async function resetAction(action, title, message) {
    if (!(await confirmDialog(title, message))) return;
    try {
      const answer = await request(action, { confirm: true });
      setText("stop-note", answer && answer.reset_pending ? "현재 작업이 끝나면 초기화합니다." : title + " 완료");
    } catch (error) {
      setText("stop-note", messageOf(error));
    }
  }

  // --- the operating queue ---

  const STATE_NAMES = { pending: "대기", running: "실행 중", complete: "완료", paused: "중단", attention: "확인 필요", interrupted: "중단됨" };
  const END_NAMES = { native: "작업 완료", count: "횟수", seconds: "시간", user_stop: "사용자 종료" };

  // The quest engine's run: its statuses, and the nodes of a quest by their
  // operation (an objective node shows the objective's own text instead).
  const QUEST_RUN_NAMES = { running: "진행 중", waiting: "효과 확인 대기", blocked: "시작 차단", paused: "멈춤", complete: "완료" };
  const QUEST_NODE_NAMES = {
    "context.identify": "캐릭터·화면 확인", "quest.offer": "퀘스트 제안 확인", "move.target": "의뢰인에게 이동",
    "dialogue.accept": "퀘스트 수락", "quest.accepted": "수락 확인", "quest.step_complete": "단계 완료 확인",
    "reward.claim": "보상 받기", "quest.completed": "완료 확인",
    "inventory.hold": "아이템 보유", "objective.deliver": "전달", "dialogue.talk": "대화", "dialogue.report": "보고",
    "objective.move": "이동", "objective.inspect": "조사", "life.craft": "제작", "life.alter": "가공",
    "objective.dungeon_clear": "던전 클리어", "objective.read_story": "스토리 읽기", "life.gather": "채집",
    "objective.unresolved": "목표 확인",
  };

  // One line for a quest item's progress record: how many of the run's
  // nodes are behind it, the node it stands on and, while it runs, the run's
  // status (a stopped item's state and detail say why it stopped). The
  // reason stays in the item's detail; other kinds record no progress.
  function questProgressText(item) {
    const progress = item.progress && typeof item.progress === "object" ? item.progress : {};
    const kind = item.payload && typeof item.payload === "object" ? item.payload.kind : "";
    if (kind !== "arbeit" && !("node_count" in progress)) return "";
    const parts = [];
    if (Number.isInteger(progress.cursor) && Number.isInteger(progress.node_count)) {
      parts.push("진행 " + progress.cursor + "/" + progress.node_count);
    }
    const node = progress.node && typeof progress.node === "object" ? progress.node : null;
    if (node) {
      const objective = typeof node.objective === "string" && node.objective ? node.objective : "";
      const name = QUEST_NODE_NAMES[node.op] || "";
      if (objective) parts.push("목표: " + objective);
      else if (name) parts.push(name);
    }
    if (item.state === "running" && typeof progress.status === "string" && progress.status) parts.push(QUEST_RUN_NAMES[progress.status] || progress.status);
    return parts.join(" · ");
  }

  // `refusal`: {id, text} of the last refused action on one item's row,
  // shown on that row until the user's next action.
  const queueView = { refusal: null };

  // `rowId`: the item whose row holds the control, for an action on one item.
  async function queueAction(action, payload, rowId) {
    showError("queue-error", "");
    try {
      const data = await request(action, payload);
      if (data && Array.isArray(data.items)) {
        page.sections.operation_queue = data;
        renderQueue(data);
      }
      return data;
    } catch (error) {
      if (rowId === undefined) {
        showRefusal("queue-error", messageOf(error));
      } else {
        queueView.refusal = { id: rowId, text: messageOf(error) };
        renderQueue(page.sections.operation_queue);
        const line = document.querySelector("#operation-items .item-error");
        if (line) line.scrollIntoView({ block: "nearest" });
      }
      return null;
    }
  }

  function endEditor(item) {
    const end = item.payload && item.payload._queue_end && typeof item.payload._queue_end === "object" ? item.payload._queue_end : { mode: "native" };
    const mode = selectOf("", Object.keys(END_NAMES).map(function (key) { return [key, END_NAMES[key]]; }));
    mode.value = typeof end.mode === "string" ? end.mode : "native";
    mode.className = "end-mode";
    const value = numberInput("", Number.isInteger(end.value) ? end.value : 1, 1, 86400);
    value.className = "end-value";
    const apply = element("button", { type: "button", text: "종료 조건 변경", className: "end-apply" });
    apply.addEventListener("click", function () {
      const chosen = { mode: mode.value };
      if (mode.value === "count" || mode.value === "seconds") chosen.value = Number(value.value);
      queueAction("operation_end", { id: item.id, end: chosen }, item.id);
    });
    return element("span", { className: "end-editor" }, [mode, value, apply]);
  }

  function renderQueue(queue) {
    const list = byId("operation-items");
    if (!queue || typeof queue !== "object" || !Array.isArray(queue.items)) return;
    if (queueView.refusal && !queue.items.some(function (item) { return item && item.id === queueView.refusal.id; })) queueView.refusal = null;
    list.replaceChildren();
    let runningKind = "";
    for (const item of queue.items) {
      if (!item || typeof item !== "object") continue;
      const stateName = typeof item.state === "string" ? item.state : "";
      if (stateName === "running" && item.payload) runningKind = String(item.payload.kind || "");
      const buttons = [];
      for (const entry of [["up", "위로"], ["down", "아래로"], ["remove", "삭제"]]) {
        const button = element("button", { type: "button", text: entry[1], className: "item-" + entry[0] });
        button.disabled = queue.active === true;
        button.addEventListener("click", function () { queueAction("operation_edit", { id: item.id, action: entry[0] }, item.id); });
        buttons.push(button);
      }
      const progress = questProgressText(item);
      const refused = queueView.refusal && queueView.refusal.id === item.id ? queueView.refusal.text : "";
      const row = element("li", { dataset: { id: String(item.id || ""), state: stateName } }, [
        element("div", { className: "item-head" }, [
          element("span", { className: "item-title", text: String(item.title || "") }),
          element("span", { className: "item-state", text: STATE_NAMES[stateName] || stateName }),
        ].concat(buttons)),
        element("div", { className: "item-detail", text: String(item.detail || "") }),
        element("div", { className: "item-progress", text: progress, hidden: !progress }),
        endEditor(item),
        element("p", { className: "item-error status-detail", text: refused, hidden: !refused, dataset: refused ? { refusal: "true" } : {} }),
      ]);
      list.appendChild(row);
    }
    if (!list.children.length) list.appendChild(element("li", { className: "empty", text: "등록한 작업이 없습니다." }));
    byId("queue-run").disabled = queue.active === true;
    byId("queue-finish").disabled = queue.active !== true;
    // F8 stops quest items in the game; the button says so only for them.
    const stopLabel = runningKind === "arbeit" ? "중지 (F8)" : "중지";
    setText("stop-button", stopLabel);
    setText("queue-stop", stopLabel);
    renderBagPolicy(queue);
  }

  function renderBagPolicy(queue) {
    const select = byId("bag-policy");
    const current = queue.bag_policy && typeof queue.bag_policy === "object" ? String(queue.bag_policy.policy_id || "") : "";
    select.replaceChildren(choice("", "정책 없음"));
    for (const policy of Array.isArray(queue.bag_policies) ? queue.bag_policies : []) {
      if (!policy || typeof policy !== "object") continue;
      select.appendChild(choice(policy.id, String(policy.name || policy.item || policy.id)));
    }
    select.value = current;
  }

  // --- task forms ---

  function catalog() {
    return page.bootstrap && page.bootstrap.catalog && typeof page.bootstrap.catalog === "object" ? page.bootstrap.catalog : {};
  }

  function dungeonName(module) {
    const names = catalog().dungeon_names && typeof catalog().dungeon_names === "object" ? catalog().dungeon_names : {};
    return typeof names[module] === "string" && names[module] ? names[module] : String(module);
  }

  function dungeonRows(module) {
    const rows = catalog().dungeons && Array.isArray(catalog().dungeons[module]) ? catalog().dungeons[module] : [];
    return rows.filter(function (row) { return row && typeof row.name === "string"; });
  }

  function fillDungeonRow() {
    const row = dungeonRows(valueOf("dungeon-module")).find(function (r) { return r.name === valueOf("dungeon-row"); }) || {};
    for (const entry of [["dungeon-difficulty", row.difficulties], ["dungeon-party", row.party], ["dungeon-section", row.sections]]) {
      const select = byId(entry[0]);
      select.replaceChildren();
      for (const value of Array.isArray(entry[1]) ? entry[1] : []) select.appendChild(choice(value, value));
    }
  }

  function fillDungeonModule() {
    const module = valueOf("dungeon-module");
    const rowSelect = byId("dungeon-row");
    rowSelect.replaceChildren();
    const rotation = byId("dungeon-rotation");
    rotation.replaceChildren();
    for (const row of dungeonRows(module)) {
      rowSelect.appendChild(choice(row.name, row.name));
      rotation.appendChild(choice(row.name, row.name));
    }
    const modes = catalog().dungeon_modes && catalog().dungeon_modes[module] ? catalog().dungeon_modes[module] : {};
    const modeSelect = byId("dungeon-mode");
    modeSelect.replaceChildren();
    for (const label of Object.keys(modes)) modeSelect.appendChild(choice(modes[label], label));
    const notes = catalog().start_notes || {};
    setText("task-note", typeof notes[module] === "string" ? notes[module] : "");
    fillDungeonRow();
  }

  function buildTaskForm() {
    const form = byId("task-form");
    form.replaceChildren();
    setText("task-note", "");
    const kind = valueOf("task-kind");
    if (kind === "dungeon") {
      const modules = Object.keys(catalog().dungeons || {});
      form.append(
        labelled("던전 종류", selectOf("dungeon-module", modules.map(function (m) { return [m, dungeonName(m)]; }))),
        labelled("던전", selectOf("dungeon-row", [])),
        labelled("난이도", selectOf("dungeon-difficulty", [])),
        labelled("파티", selectOf("dungeon-party", [])),
        labelled("구역", selectOf("dungeon-section", [])),
        labelled("반복 방식", selectOf("dungeon-mode", [])),
        labelled("반복 횟수", numberInput("dungeon-repetitions", 1, 1, 999999)),
        labelled("더블 루팅", checkbox("dungeon-double-loot", false)),
        labelled("음식 사용", checkbox("dungeon-food", false)),
        labelled("여행자 간식 자동 제작", checkbox("dungeon-travel-snack", false)),
        labelled("간식 제작 수량", numberInput("dungeon-snack-batch", 10, 1, 999999)),
        labelled("간식 소진 시 중단", checkbox("dungeon-snack-stop", true)),
        labelled("어비스 재진입", selectOf("dungeon-reentry", [["other_dungeon", "다른 던전"], ["retry", "같은 던전 재도전"]])),
        labelled("어비스 수리", checkbox("dungeon-repair", false)),
        labelled("어비스 순환", element("select", { id: "dungeon-rotation", multiple: true })));
      byId("dungeon-module").addEventListener("change", fillDungeonModule);
      byId("dungeon-row").addEventListener("change", fillDungeonRow);
      fillDungeonModule();
    } else if (kind === "gather") {
      const nodes = [];
      for (const group of Array.isArray(catalog().gather_groups) ? catalog().gather_groups : []) {
        for (const node of group && Array.isArray(group.nodes) ? group.nodes : []) {
          if (node && typeof node.id === "string") nodes.push([node.id, String(group.name || "") + " · " + String(node.name || node.id)]);
        }
      }
      form.append(
        labelled("채집 품목", selectOf("gather-node", nodes)),
        labelled("목표 방식", selectOf("gather-mode", [["actions", "채집 횟수"], ["quantity", "획득 수량"], ["infinite", "무한"]])),
        labelled("목표", numberInput("gather-goal", 10, 1, 999999)),
        labelled("획득 품목", element("input", { id: "gather-output", type: "text" })));
    } else if (kind === "processing") {
      const recipes = [];
      const groups = catalog().processing_groups && typeof catalog().processing_groups === "object" ? catalog().processing_groups : {};
      for (const key of Object.keys(groups)) {
        for (const recipe of Array.isArray(groups[key].recipes) ? groups[key].recipes : []) {
          if (recipe && typeof recipe.id === "string") recipes.push([recipe.id, String(groups[key].name || key) + " · " + String(recipe.name || recipe.id)]);
        }
      }
      form.append(
        labelled("가공 품목", selectOf("processing-recipe", recipes)),
        labelled("목표 방식", selectOf("processing-goal-kind", [["runs", "가공 횟수"], ["quantity", "완성 수량"], ["infinite", "무한"]])),
        labelled("목표", numberInput("processing-goal", 10, 1, 999999)),
        labelled("재료 부족 시 채집", checkbox("processing-shortage", false)));
    } else if (kind === "life_queue") {
      form.append(labelled("목록 반복", checkbox("life-repeat", false)));
    }
  }

  function taskPayload() {
    const kind = valueOf("task-kind");
    const payload = { kind: kind };
    if (kind === "dungeon") {
      Object.assign(payload, {
        module: valueOf("dungeon-module"),
        destination: { name: valueOf("dungeon-row"), difficulty: valueOf("dungeon-difficulty"), party: valueOf("dungeon-party") },
        mode: valueOf("dungeon-mode"),
        repetitions: valueOf("dungeon-repetitions"),
        double_loot: valueOf("dungeon-double-loot"),
        food: valueOf("dungeon-food"),
        travel_snack: valueOf("dungeon-travel-snack"),
        snack_batch_count: valueOf("dungeon-snack-batch"),
        stop_on_snack_empty: valueOf("dungeon-snack-stop"),
      });
      if (valueOf("dungeon-section")) payload.destination.section = valueOf("dungeon-section");
      if (payload.module === "abyss") {
        payload.abyss_reentry = valueOf("dungeon-reentry");
        payload.abyss_repair = valueOf("dungeon-repair");
        const rotation = Array.from(byId("dungeon-rotation").selectedOptions).map(function (o) { return { name: o.value }; });
        if (rotation.length) payload.abyss_rotation = rotation;
      }
    } else if (kind === "gather") {
      Object.assign(payload, { node_id: valueOf("gather-node"), mode: valueOf("gather-mode") });
      if (payload.mode !== "infinite") payload.goal = valueOf("gather-goal");
      if (payload.mode === "quantity") payload.output_item = valueOf("gather-output");
    } else if (kind === "processing") {
      Object.assign(payload, { recipe_id: valueOf("processing-recipe"), goal_kind: valueOf("processing-goal-kind"), shortage_gather: valueOf("processing-shortage") });
      if (payload.goal_kind !== "infinite") payload.goal = valueOf("processing-goal");
    } else if (kind === "life_queue") {
      payload.repeat = valueOf("life-repeat");
    }
    const mode = valueOf("task-end-mode");
    if (kind !== "nightmare_drill" || mode !== "native") {
      payload._queue_end = { mode: mode };
      if (mode === "count" || mode === "seconds") payload._queue_end.value = valueOf("task-end-value");
    }
    return payload;
  }

  async function submitTask(action) {
    showError("task-error", "");
    try {
      await request(action, taskPayload());
      selectTab("queue");
      poll();
    } catch (error) {
      showRefusal("task-error", messageOf(error));
    }
  }

  // --- settings and rules ---

  function settingsValue(path, fallback) {
    let node = page.bootstrap && page.bootstrap.settings;
    for (const key of path) node = node && typeof node === "object" ? node[key] : undefined;
    return node === undefined || node === null ? fallback : node;
  }

  function buildSettingsForm() {
    const form = byId("settings-form");
    const repeat = page.bootstrap && page.bootstrap.repeat_interval ? page.bootstrap.repeat_interval : { minimum: 1, maximum: 3 };
    const pins = settingsValue(["inventory", "pins"], []);
    const stella = selectOf("pref-stella", [[0, "닫기"], [1, "1번째"], [2, "2번째"], [3, "3번째"]]);
    stella.value = String(settingsValue(["popup", "stella_choice"], 0));
    form.replaceChildren(
      labelled("좌표 클릭 간격(초)", numberInput("pref-interval", settingsValue(["input", "coordinate_interval_seconds"], 0.8), 0.1, 60, 0.1)),
      labelled("입력 간격 무작위", checkbox("pref-randomized", settingsValue(["input", "coordinate_interval_randomized"], true))),
      labelled("사용자 입력 후 재개 대기(초)", numberInput("pref-resume", settingsValue(["input", "resume_delay_seconds"], 5), 0, 3600, 0.1)),
      labelled("현장 이동 시 날개 사용", checkbox("pref-wings", settingsValue(["travel", "use_wings"], true))),
      labelled("자동화 설정 펼침", checkbox("pref-expanded", settingsValue(["automation", "settings_expanded"], false))),
      labelled("스텔라그램 선택", stella),
      labelled("로그 최대 개수", numberInput("pref-max-count", settingsValue(["history", "max_count"], 10000), 100, 1000000)),
      labelled("로그 키워드", element("input", { id: "pref-keywords", type: "text", value: String(settingsValue(["history", "keywords"], "")) })),
      labelled("상시 재고 키워드(줄마다)", element("textarea", { id: "pref-pins", value: Array.isArray(pins) ? pins.join("\n") : "" })),
      labelled("재실행 간격 최소(초)", numberInput("pref-repeat-min", repeat.minimum, 0, 86400, 0.1)),
      labelled("재실행 간격 최대(초)", numberInput("pref-repeat-max", repeat.maximum, 0, 86400, 0.1)));
  }

  async function saveAllSettings() {
    setText("settings-note", "");
    const settings = {
      input: { coordinate_interval_seconds: valueOf("pref-interval"), coordinate_interval_randomized: valueOf("pref-randomized"), resume_delay_seconds: valueOf("pref-resume") },
      travel: { use_wings: valueOf("pref-wings") },
      automation: { settings_expanded: valueOf("pref-expanded") },
      popup: { stella_choice: Number(valueOf("pref-stella")) },
      history: { max_count: valueOf("pref-max-count"), keywords: valueOf("pref-keywords") },
      inventory: { pins: String(valueOf("pref-pins") || "").split("\n").filter(function (line) { return line.length > 0; }) },
    };
    try {
      const saved = await request("settings_save", { settings: settings, repeat_interval: { minimum: valueOf("pref-repeat-min"), maximum: valueOf("pref-repeat-max") } });
      if (page.bootstrap && saved) {
        page.bootstrap.settings = saved.settings;
        page.bootstrap.repeat_interval = saved.repeat_interval;
      }
      setText("settings-note", "설정을 저장했습니다.");
    } catch (error) {
      setText("settings-note", messageOf(error));
    }
  }

  function renderRules(rules) {
    if (!rules || typeof rules !== "object") return;
    let text = "적용 규칙 " + String(rules.revision || "");
    if (rules.pending === true) text += " · 적용 대기 " + String(rules.pending_revision || "");
    setText("rules-state", text);
    showError("rules-error", typeof rules.error === "string" ? rules.error : "");
  }

  async function rulesAction(action, payload) {
    try {
      const rules = await request(action, payload);
      page.sections.execution_rules = rules;
      renderRules(rules);
    } catch (error) {
      showRefusal("rules-error", messageOf(error));
    }
  }

  // The chosen file's name beside its button (the browser's own file
  // control is hidden: its caption is not in the page's language).
  function showChosenFile(input) {
    const file = input.files && input.files[0];
    const label = document.querySelector('[data-file-name="' + input.id + '"]');
    if (label) label.textContent = file ? file.name : "선택한 파일 없음";
    return file;
  }

  function importRulesFile() {
    const input = byId("rules-file");
    const file = showChosenFile(input);
    if (!file) return;
    const reader = new FileReader();
    reader.addEventListener("load", function () {
      let parsed;
      try {
        parsed = JSON.parse(String(reader.result));
      } catch (error) {
        showRefusal("rules-error", "규칙 JSON 객체를 선택해 주세요.");
        return;
      }
      rulesAction("rules_import", { document: parsed });
      input.value = "";
    });
    reader.addEventListener("error", function () { showRefusal("rules-error", messageOf(reader.error)); });
    reader.readAsText(file);
  }

  // --- settings import from an older installation ---

  const IMPORT_CHUNK = 16000;

  // The text in chunks of at most IMPORT_CHUNK characters, never between the
  // two halves of a surrogate pair.
  function importChunks(text) {
    const chunks = [];
    let at = 0;
    while (at < text.length) {
      let end = Math.min(text.length, at + IMPORT_CHUNK);
      const code = text.charCodeAt(end - 1);
      if (end < text.length && code >= 0xd800 && code <= 0xdbff) end -= 1;
      chunks.push(text.slice(at, end));
      at = end;
    }
    return chunks.length ? chunks : [""];
  }

  function fillList(id, values) {
    const items = (Array.isArray(values) ? values : []).map(function (value) { return element("li", { text: String(value) }); });
    byId(id).replaceChildren(...items);
  }

  function renderImportPreview(plan) {
    page.importPreview = plan && typeof plan.preview_id === "string" ? plan.preview_id : null;
    setText("import-source", plan ? plan.source_format : "");
    fillList("import-sections", plan ? plan.sections : []);
    fillList("import-warnings", plan ? plan.warnings : []);
    fillList("import-excluded", plan ? plan.excluded : []);
    const counts = plan && plan.counts && typeof plan.counts === "object" ? plan.counts : {};
    setText("import-counts", "큐 " + number(counts.queue_tasks) + " · 저장목록 " + number(counts.saved_lists) +
      " · 가방정리 조건 " + number(counts.cleanup_tasks) + " · 가방정리 저장목록 " + number(counts.cleanup_lists) +
      " · 퀵멘트 " + number(counts.quick_messages));
    byId("import-preview").hidden = !page.importPreview;
  }

  async function uploadImportFile(text, name) {
    showError("import-error", "");
    setText("import-result", "");
    renderImportPreview(null);
    const chunks = importChunks(text);
    let uploadId = null;
    try {
      for (let index = 0; index < chunks.length; index += 1) {
        const payload = { text: chunks[index], index: index, final: index === chunks.length - 1 };
        if (uploadId === null) payload.filename = name;
        else payload.upload_id = uploadId;
        setText("import-progress", "설정 파일 전송 " + (index + 1) + "/" + chunks.length);
        const answer = await request("settings_import_upload", payload);
        if (answer && answer.done === true) {
          renderImportPreview(answer);
          break;
        }
        uploadId = answer ? answer.upload_id : null;
      }
      setText("import-progress", "");
    } catch (error) {
      setText("import-progress", "");
      showRefusal("import-error", messageOf(error));
    }
  }

  function chooseImportFile() {
    const input = byId("import-file");
    const file = showChosenFile(input);
    if (!file) return;
    const reader = new FileReader();
    reader.addEventListener("load", function () {
      input.value = "";
      uploadImportFile(String(reader.result), file.name);
    });
    reader.addEventListener("error", function () { showRefusal("import-error", messageOf(reader.error)); });
    reader.readAsText(file);
  }

  async function applyImport() {
    const previewId = page.importPreview;
    if (!previewId) return;
    const ok = await confirmDialog("설정 가져오기", "미리 본 설정을 적용합니다. 현재 state.json은 백업한 뒤 저장합니다.");
    if (!ok) return;
    showError("import-error", "");
    try {
      const done = await request("settings_import", { preview_id: previewId, confirm: true });
      if (page.bootstrap && done) {
        page.bootstrap.settings = done.settings;
        page.bootstrap.repeat_interval = done.repeat_interval;
      }
      renderImportPreview(null);
      buildSettingsForm();
      setText("import-result", "가져오기 완료 · 백업: " + String(done && done.backup_path ? done.backup_path : ""));
    } catch (error) {
      showRefusal("import-error", messageOf(error));
    }
  }

  function setUpQueueAndTasks() {
    byId("stop-button").addEventListener("click", stopAll);
    byId("queue-stop").addEventListener("click", stopAll);
    byId("reset-progress").addEventListener("click", function () {
      resetAction("reset_progress", "수행 횟수 초기화", "저장된 수행 횟수를 지웁니다. 입력 기록은 남습니다. 계속할까요?");
    });
    byId("reset-task").addEventListener("click", function () {
      resetAction("reset_task", "작업 완전 초기화", "미확정 입력 기록을 모두 포기하고 다음 실행을 새 작업으로 시작합니다. 계속할까요?");
    });
    byId("queue-run").addEventListener("click", function () { queueAction("operation_run", {}); });
    byId("queue-finish").addEventListener("click", function () { queueAction("operation_finish", {}); });
    byId("bag-policy").addEventListener("change", function () {
      const id = byId("bag-policy").value;
      queueAction("operation_recovery", id ? { id: id } : {});
    });
    byId("task-kind").addEventListener("change", buildTaskForm);
    byId("task-add").addEventListener("click", function () { submitTask("operation_add"); });
    byId("task-start").addEventListener("click", function () { submitTask("start"); });
    byId("settings-save").addEventListener("click", saveAllSettings);
    byId("rules-file").addEventListener("change", importRulesFile);
    byId("rules-reload").addEventListener("click", function () { rulesAction("rules_reload", {}); });
    byId("import-file").addEventListener("change", chooseImportFile);
    byId("import-apply").addEventListener("click", applyImport);
  }

  // --- life queue, chat and display log ---

  async function lifeAction(action, payload) {
    showError("life-error", "");
    try {
      const data = await request(action, payload);
      // Loading a saved list answers the queue it changed.
      if (action.startsWith("life_queue_list") && action !== "life_queue_list_load") {
        page.sections.life_queue_lists = data;
      } else {
        page.sections.life_queue = data;
      }
      renderLifeQueue();
      return data;
    } catch (error) {
      showRefusal("life-error", messageOf(error));
      return null;
    }
  }

  function renderLifeQueue() {
    const queue = page.sections.life_queue;
    const list = byId("life-items");
    if (queue && typeof queue === "object" && Array.isArray(queue.items)) {
      list.replaceChildren();
      for (const item of queue.items) {
        if (!item || typeof item !== "object") continue;
        const buttons = itemButtons(item, lifeAction, "life_queue");
        list.appendChild(element("li", { dataset: { id: String(item.id || ""), state: String(item.status || "") } }, [
          element("div", { className: "item-head" }, [
            element("span", { className: "item-title", text: String(item.label || "") }),
            element("span", { className: "item-state", text: STATE_NAMES[item.status] || String(item.status || "") }),
          ].concat(buttons)),
        ]));
      }
      if (!list.children.length) list.appendChild(element("li", { className: "empty", text: "등록한 작업이 없습니다." }));
    }
    const lists = page.sections.life_queue_lists;
    const saved = byId("life-lists");
    if (lists && typeof lists === "object" && Array.isArray(lists.items)) {
      saved.replaceChildren();
      for (const entry of lists.items) {
        if (!entry || typeof entry !== "object") continue;
        const load = element("button", { type: "button", text: "큐에 추가", className: "list-load" });
        load.addEventListener("click", function () {
          lifeAction("life_queue_list_load", { id: entry.id, expected_revision: entry.revision, mode: "append" });
        });
        saved.appendChild(element("li", { dataset: { id: String(entry.id || "") } }, [
          element("span", { className: "item-title", text: String(entry.title || "") }), load,
        ]));
      }
    }
  }

  async function cleanupAction(action, payload, title, message) {
    showError("cleanup-error", "");
    if (title && !(await confirmDialog(title, message))) return null;
    try {
      const data = await request(action, payload);
      if (action === "bag_cleanup_search") {
        renderMaterials(data);
      } else if (action.startsWith("bag_cleanup_list") && action !== "bag_cleanup_list_load") {
        page.sections.bag_cleanup_lists = data;
      } else {
        page.sections.bag_cleanup = data;
      }
      renderCleanup();
      return data;
    } catch (error) {
      showRefusal("cleanup-error", messageOf(error));
      return null;
    }
  }

  function renderMaterials(data) {
    const list = byId("cleanup-materials");
    list.replaceChildren();
    for (const row of Array.isArray(data && data.rows) ? data.rows : []) {
      if (!row || typeof row !== "object") continue;
      const add = element("button", { type: "button", text: "정리 조건 추가", className: "cleanup-add" });
      add.addEventListener("click", function () {
        cleanupAction("bag_cleanup_add", { kind: "bag_cleanup", name: row.name, category: row.category, keep: Number(valueOf("cleanup-keep")) || 0 });
      });
      list.appendChild(element("li", {}, [
        element("span", { className: "item-title", text: String(row.name || "") }),
        element("span", { className: "item-detail", text: "가방 " + String(row.inventory) + " · 전체 " + String(row.total) }),
        add,
      ]));
    }
    if (!list.children.length) list.appendChild(element("li", { className: "empty", text: "찾은 재료가 없습니다." }));
  }

  function renderCleanup() {
    const queue = page.sections.bag_cleanup;
    const list = byId("cleanup-items");
    if (queue && typeof queue === "object" && Array.isArray(queue.items)) {
      list.replaceChildren();
      for (const item of queue.items) {
        if (!item || typeof item !== "object") continue;
        const buttons = itemButtons(item, cleanupAction, "bag_cleanup");
        list.appendChild(element("li", { dataset: { id: String(item.id || ""), state: String(item.status || "") } }, [
          element("span", { className: "item-title", text: String(item.label || "") }),
        ].concat(buttons)));
      }
      if (!list.children.length) list.appendChild(element("li", { className: "empty", text: "정리 조건이 없습니다." }));
    }
    const lists = page.sections.bag_cleanup_lists;
    const saved = byId("cleanup-lists");
    if (lists && typeof lists === "object" && Array.isArray(lists.items)) {
      saved.replaceChildren();
      for (const entry of lists.items) {
        if (!entry || typeof entry !== "object") continue;
        const load = element("button", { type: "button", text: "조건에 추가", className: "list-load" });
        load.addEventListener("click", function () {
          cleanupAction("bag_cleanup_list_load", { id: entry.id, expected_revision: entry.revision, mode: "append" });
        });
        const remove = element("button", { type: "button", text: "삭제", className: "list-remove" });
        remove.addEventListener("click", function () {
          cleanupAction("bag_cleanup_list_remove", { id: entry.id, expected_revision: entry.revision, confirm: true },
            "저장목록 삭제", String(entry.title || ""));
        });
        saved.appendChild(element("li", { dataset: { id: String(entry.id || "") } }, [
          element("span", { className: "item-title", text: String(entry.title || "") }), load, remove,
        ]));
      }
    }
  }

  async function sendChat() {
    const text = String(valueOf("chat-text") || "");
    setText("chat-result", "");
    if (!(await confirmDialog("멘트 전송", text))) return;
    try {
      const data = await request("chat_send", { confirm: true, text: text });
      page.sections.operation_queue = data;
      renderQueue(data);
      setText("chat-result", typeof data.message === "string" ? data.message : "");
    } catch (error) {
      setText("chat-result", messageOf(error));
    }
  }

  async function historyAction(action) {
    setText("history-note", "");
    try {
      const data = await request(action, { mode: valueOf("history-mode") });
      if (action === "history_export") {
        setText("history-note", "저장했습니다: " + String(data.saved_path || ""));
        return;
      }
      const list = byId("history-rows");
      list.replaceChildren();
      for (const row of Array.isArray(data.rows) ? data.rows : []) {
        const at = row && typeof row.at === "string" ? localTime(row.at) + " " : "";
        const message = row && typeof row.message === "string" ? row.message : JSON.stringify(row);
        list.appendChild(element("li", { text: at + message }));
      }
      setText("history-note", "전체 " + String(data.total) + "건 · 보관 " + String(data.stored_count) + " / " + String(data.max_count));
    } catch (error) {
      setText("history-note", messageOf(error));
    }
  }

  function setUpRecords() {
    byId("life-add-delay").addEventListener("click", function () {
      lifeAction("life_queue_add", { kind: "delay", seconds: Number(valueOf("life-delay")) });
    });
    byId("life-list-save").addEventListener("click", function () {
      lifeAction("life_queue_list_save", { title: String(valueOf("life-list-title") || "") });
    });
    byId("chat-send").addEventListener("click", sendChat);
    byId("cleanup-search-run").addEventListener("click", function () {
      cleanupAction("bag_cleanup_search", { search: String(valueOf("cleanup-search") || "") });
    });
    byId("cleanup-list-save").addEventListener("click", function () {
      cleanupAction("bag_cleanup_list_save", { title: String(valueOf("cleanup-list-title") || "") });
    });
    byId("cleanup-clear").addEventListener("click", function () {
      cleanupAction("bag_cleanup_clear", { confirm: true }, "조건 전체 삭제", "가방정리 조건을 모두 지웁니다. 저장목록은 남습니다.");
    });
    byId("history-refresh").addEventListener("click", function () { historyAction("history_query"); });
    byId("history-export").addEventListener("click", function () { historyAction("history_export"); });
  }

  // --- chat, character identity, quick and music ---

  // The chat sender's settings as the page last saw them.
  function chatSettings() {
    const chat = page.sections.chat && typeof page.sections.chat === "object" ? page.sections.chat : null;
    if (chat && chat.settings && typeof chat.settings === "object") return chat.settings;
    const boot = page.bootstrap && page.bootstrap.chat && typeof page.bootstrap.chat === "object" ? page.bootstrap.chat : null;
    return boot && boot.settings && typeof boot.settings === "object" ? boot.settings : null;
  }

  function queuedNote(id, data) {
    if (data && Array.isArray(data.items)) {
      page.sections.operation_queue = data;
      renderQueue(data);
    }
    setText(id, data && typeof data.message === "string" ? data.message : "");
  }

  async function sendQuickChat(row) {
    showError("chat-error", "");
    const text = String(row.text || "");
    const settings = chatSettings() || {};
    if (settings.skip_confirmation !== true && !(await confirmDialog("멘트 전송", text))) return;
    try {
      queuedNote("chat-last", await request("chat_send", { confirm: true, quick_id: row.id, expected_text: text }));
    } catch (error) {
      showRefusal("chat-error", messageOf(error));
    }
  }

  async function chatConfigure(payload) {
    showError("chat-error", "");
    try {
      page.sections.chat = await request("chat_configure", payload);
      renderChat(true);
      return true;
    } catch (error) {
      showRefusal("chat-error", messageOf(error));
      return false;
    }
  }

  // `fill`: the editable fields take the sender's settings too.
  function renderChat(fill) {
    const chat = page.sections.chat && typeof page.sections.chat === "object" ? page.sections.chat : null;
    const settings = chatSettings();
    if (settings) {
      const list = byId("chat-quick");
      list.replaceChildren();
      for (const row of Array.isArray(settings.quick_messages) ? settings.quick_messages : []) {
        if (!row || typeof row !== "object") continue;
        const send = element("button", { type: "button", text: "보내기", className: "quick-send" });
        send.addEventListener("click", function () { sendQuickChat(row); });
        const remove = element("button", { type: "button", text: "삭제", className: "quick-remove" });
        remove.addEventListener("click", function () {
          const next = Object.assign({}, settings);
          next.quick_messages = settings.quick_messages.filter(function (other) { return other !== row; });
          chatConfigure({ settings: next, confirm: true });
        });
        list.appendChild(element("li", { className: "quick-row", dataset: { id: String(row.id || "") } }, [
          element("span", { className: "item-title quick-label", text: String(row.label || "") }),
          element("span", { className: "item-detail quick-text", text: String(row.text || "") }),
          send, remove,
        ]));
      }
      if (!list.children.length) list.appendChild(element("li", { className: "empty", text: "빠른 멘트가 없습니다." }));
      const dungeon = settings.dungeon && typeof settings.dungeon === "object" ? settings.dungeon : {};
      if (fill || !page.chatFilled) {
        byId("chat-dungeon-enabled").checked = dungeon.enabled === true;
        byId("chat-dungeon-text").value = typeof dungeon.text === "string" ? dungeon.text : "";
        page.chatFilled = true;
      }
      byId("chat-skip").checked = settings.skip_confirmation === true;
    }
    if (chat) {
      const progress = chat.progress && typeof chat.progress === "object" ? chat.progress : {};
      setText("chat-progress", chat.in_flight === true
        ? "전송 중 · " + String(progress.sent_count || 0) + "/" + String(progress.total_chunks || 0)
        : (chat.dungeon_armed === true ? "던전 입장 멘트 사용 중" : ""));
      const last = chat.last_result && typeof chat.last_result === "object" ? chat.last_result : null;
      if (last) {
        setText("chat-last", (last.sent === true ? "전송 완료 · " : "확인 필요 · ") + String(last.text || "") +
          (typeof last.reason === "string" && last.reason ? " · " + last.reason : ""));
      }
    }
  }

  async function saveChatSettings() {
    const settings = Object.assign({}, chatSettings() || {});
    const dungeon = Object.assign({}, settings.dungeon || {});
    dungeon.enabled = byId("chat-dungeon-enabled").checked;
    dungeon.text = String(valueOf("chat-dungeon-text") || "");
    settings.dungeon = dungeon;
    const payload = { settings: settings };
    if (dungeon.enabled) {
      const message = "던전에 입장할 때마다 다음 멘트를 한 번 보냅니다.\n" + dungeon.text;
      if (!(await confirmDialog("자동 멘트 확인", message))) return;
      payload.confirm = true;
    }
    chatConfigure(payload);
  }

  function addQuickChat() {
    const settings = Object.assign({}, chatSettings() || {});
    const rows = Array.isArray(settings.quick_messages) ? settings.quick_messages.slice() : [];
    let n = rows.length + 1;
    const ids = new Set(rows.map(function (row) { return row && row.id; }));
    while (ids.has("quick-" + n)) n += 1;
    rows.push({ id: "quick-" + n, label: String(valueOf("chat-quick-label") || ""), text: String(valueOf("chat-quick-text") || "") });
    settings.quick_messages = rows;
    chatConfigure({ settings: settings, confirm: true });
  }

  function identityText(status) {
    if (!status || typeof status !== "object") return "";
    const identity = status.identity && typeof status.identity === "object" ? status.identity : null;
    if (identity) return "확인됨 · " + String(identity.name || "") + " · " + String(identity.server || "");
    return String(status.message || status.reason || status.status || "");
  }

  // The memory read's record: running, its failure, or the character it found.
  function characterIdentityText(record) {
    if (!record || typeof record !== "object") return "";
    if (record.busy === true) return "내부정보 확인 중 · 게임 입력 없음";
    if (typeof record.error === "string" && record.error) return record.error;
    const identity = record.identity && typeof record.identity === "object" ? record.identity : null;
    if (!identity) return "";
    const seconds = typeof record.seconds === "number" ? " · " + record.seconds.toFixed(1) + "초" : "";
    return "내부정보 확인 · " + String(identity.name || "") + " · ID " + String(identity.character_id || "") + seconds;
  }

  function renderIdentity(fill) {
    const acquisition = page.sections.acquisition && typeof page.sections.acquisition === "object" ? page.sections.acquisition : null;
    if (acquisition) setText("identity-status", identityText(acquisition.identity_status));
    if (page.sections.character_identity) setText("character-identity", characterIdentityText(page.sections.character_identity));
    if (fill || !page.identityFilled) {
      const settings = page.bootstrap && page.bootstrap.settings && page.bootstrap.settings.acquisition &&
        typeof page.bootstrap.settings.acquisition.identity === "object" ? page.bootstrap.settings.acquisition.identity : null;
      const chosen = page.identity || settings;
      if (chosen) {
        byId("identity-automatic").checked = chosen.automatic === true;
        byId("identity-message").value = typeof chosen.message === "string" ? chosen.message : "";
        page.identityFilled = true;
      }
    }
  }

  async function saveIdentity() {
    try {
      const data = await request("acquisition_identity_configure", {
        automatic: byId("identity-automatic").checked, message: String(valueOf("identity-message") || "") });
      page.identity = data.settings;
      setText("identity-status", identityText(data.status));
      renderIdentity(true);
    } catch (error) {
      setText("identity-status", messageOf(error));
    }
  }

  async function runIdentity() {
    try {
      queuedNote("identity-status", await request("acquisition_identify", {}));
    } catch (error) {
      setText("identity-status", messageOf(error));
    }
  }

  async function runIdentityFast() {
    try {
      const data = await request("acquisition_identify_fast", {});
      setText("identity-status", identityText(data.status));
      setText("character-identity", characterIdentityText(data.character_identity));
    } catch (error) {
      setText("character-identity", messageOf(error));
    }
  }

  async function quickDispatch(payload) {
    setText("quick-result", "");
    try {
      queuedNote("quick-result", await request("quick_dispatch", payload));
    } catch (error) {
      setText("quick-result", messageOf(error));
    }
  }

  function quickButton(label, payload) {
    const button = element("button", { type: "button", text: label, className: "quick-item" });
    button.addEventListener("click", function () { quickDispatch(payload); });
    return button;
  }

  async function refreshQuick() {
    setText("quick-result", "");
    const box = byId("quick-groups");
    try {
      const data = await request("quick_list", {});
      box.replaceChildren();
      for (const group of Array.isArray(data.groups) ? data.groups : []) {
        if (!group || typeof group !== "object") continue;
        box.appendChild(element("h3", { className: "log-title", text: String(group.name || "") }));
        box.appendChild(element("div", { className: "work-actions" }, (Array.isArray(group.items) ? group.items : []).map(function (name) {
          return quickButton(String(name), { kind: "gather", name: String(name) });
        })));
      }
      const spots = Array.isArray(data.fishing) ? data.fishing : [];
      if (spots.length) {
        box.appendChild(element("h3", { className: "log-title", text: "낚시터" }));
        box.appendChild(element("div", { className: "work-actions" }, spots.map(function (spot) {
          return quickButton(String(spot.name || spot.id || ""), { kind: "fishing", node_id: spot.id });
        })));
      }
      const facilities = data.processing_groups && typeof data.processing_groups === "object" ? Object.keys(data.processing_groups) : [];
      if (facilities.length) {
        box.appendChild(element("h3", { className: "log-title", text: "가공 완료품 받기" }));
        box.appendChild(element("div", { className: "work-actions" }, facilities.map(function (group) {
          return quickButton(group, { kind: "collect", group: group });
        })));
      }
    } catch (error) {
      setText("quick-result", messageOf(error));
    }
  }

  function musicRows(value) {
    if (Array.isArray(value)) return value;
    if (value && typeof value === "object") {
      for (const key of ["rows", "items", "Items"]) if (Array.isArray(value[key])) return value[key];
    }
    return [];
  }

  async function musicAction(action, payload) {
    setText("music-result", "");
    try {
      const data = await request(action, payload);
      if (action === "music_action") {
        queuedNote("music-result", data);
      } else {
        page.sections.music_queue = data;
        renderMusicQueue();
      }
    } catch (error) {
      setText("music-result", messageOf(error));
    }
  }

  function renderMusicLists() {
    const term = String(valueOf("music-search") || "").toLowerCase();
    const lists = page.music || { instruments: [], scores: [] };
    const fill = function (id, rows, nameOf, buttons) {
      const list = byId(id);
      list.replaceChildren();
      for (const row of rows) {
        const name = nameOf(row);
        if (!name || (term && !name.toLowerCase().includes(term))) continue;
        list.appendChild(element("li", {}, [element("span", { className: "item-title", text: name })].concat(buttons(name))));
      }
    };
    fill("music-instruments", musicRows(lists.instruments), function (row) { return row && typeof row.Name === "string" ? row.Name : ""; },
      function (name) {
        const equip = element("button", { type: "button", text: "장착", className: "music-equip" });
        equip.addEventListener("click", function () { musicAction("music_action", { kind: "instrument", name: name }); });
        return [equip];
      });
    fill("music-scores", musicRows(lists.scores), function (row) {
      return row && typeof row.DisplayTitle === "string" ? row.DisplayTitle : (row && typeof row.Title === "string" ? row.Title : "");
    }, function (name) {
      const play = element("button", { type: "button", text: "연주", className: "music-play" });
      play.addEventListener("click", function () { musicAction("music_action", { kind: "score", name: name }); });
      const add = element("button", { type: "button", text: "큐에 추가", className: "music-add" });
      add.addEventListener("click", function () { musicAction("music_queue_add", { score_title: name, instrument_name: "" }); });
      return [play, add];
    });
  }

  function renderMusicQueue() {
    const queue = page.sections.music_queue;
    if (!queue || typeof queue !== "object" || !Array.isArray(queue.items)) return;
    const list = byId("music-queue");
    list.replaceChildren();
    for (const item of queue.items) {
      if (!item || typeof item !== "object") continue;
      const buttons = itemButtons(item, musicAction, "music_queue");
      list.appendChild(element("li", { dataset: { id: String(item.id || ""), state: String(item.status || "") } }, [
        element("span", { className: "item-title", text: String(item.score_title || "") }),
        element("span", { className: "item-detail", text: String(item.instrument_name || "") }),
      ].concat(buttons)));
    }
    if (!list.children.length) list.appendChild(element("li", { className: "empty", text: "연주 큐가 비어 있습니다." }));
  }

  async function refreshMusic() {
    setText("music-result", "");
    try {
      page.music = await request("music_list", {});
      renderMusicLists();
    } catch (error) {
      setText("music-result", messageOf(error));
    }
  }

  function setUpChat() {
    byId("chat-quick-add").addEventListener("click", addQuickChat);
    byId("chat-settings-save").addEventListener("click", saveChatSettings);
    byId("chat-skip").addEventListener("change", function () {
      chatConfigure({ skip_confirmation: byId("chat-skip").checked });
    });
    byId("identity-save").addEventListener("click", saveIdentity);
    byId("identity-run").addEventListener("click", runIdentity);
    byId("identity-fast").addEventListener("click", runIdentityFast);
    byId("quick-refresh").addEventListener("click", refreshQuick);
    byId("music-refresh").addEventListener("click", refreshMusic);
    byId("music-search").addEventListener("input", renderMusicLists);
    byId("music-clear").addEventListener("click", async function () {
      if (await confirmDialog("연주 큐 비우기", "연주 큐를 모두 지웁니다.")) musicAction("music_queue_clear", { confirm: true });
    });
  }

  // --- stock, acquisition records and encyclopedia ---

  const INVENTORY_PAGE = 100;
  const stock = { offset: 0, total: 0, profile: "" };

  function itemLine(row) {
    const name = row && typeof row.DisplayName === "string" ? row.DisplayName : "";
    const count = row && row.Count != null ? String(row.Count) : "";
    return name + " · " + count;
  }

  async function inventoryAction(action) {
    try {
      const payload = action === "inventory_refresh" ? {} : {
        search: String(valueOf("inventory-search") || ""), location: valueOf("inventory-location"),
        sort: valueOf("inventory-sort"), offset: stock.offset, limit: INVENTORY_PAGE,
      };
      const data = await request(action, payload);
      if (action === "inventory_refresh") {
        stock.offset = 0;
        return inventoryAction("inventory_query");
      }
      stock.total = Number(data.total) || 0;
      const list = byId("inventory-rows");
      list.replaceChildren();
      for (const row of Array.isArray(data.rows) ? data.rows : []) list.appendChild(element("li", { text: itemLine(row) }));
      const note = byId("inventory-note");
      note.dataset.stale = data.stale === true ? "true" : "false";
      note.textContent = (data.stale === true ? "지난 자료 · " : "") + String(data.status || "") + " · 전체 " + String(stock.total) + "개";
    } catch (error) {
      setText("inventory-note", messageOf(error));
    }
    return null;
  }

  async function refreshPins() {
    try {
      const data = await request("inventory_pins", {});
      const list = byId("inventory-pins");
      list.replaceChildren();
      for (const group of Array.isArray(data.groups) ? data.groups : []) {
        if (!group || typeof group !== "object") continue;
        const rows = Array.isArray(group.rows) ? group.rows : [];
        list.appendChild(element("li", {}, [
          element("span", { className: "item-title", text: String(group.keyword || "") }),
          element("span", { className: "item-detail", text: rows.map(itemLine).join(", ") }),
        ]));
      }
    } catch (error) {
      setText("inventory-note", messageOf(error));
    }
  }

  function renderProfiles() {
    const acquisition = page.sections.acquisition && typeof page.sections.acquisition === "object" ? page.sections.acquisition : null;
    if (!acquisition) return;
    const select = byId("acquisition-profile");
    const chosen = select.value || stock.profile || String(acquisition.active || "");
    select.replaceChildren();
    for (const character of Array.isArray(acquisition.characters) ? acquisition.characters : []) {
      if (!character || typeof character !== "object") continue;
      select.appendChild(choice(character.key, String(character.name || "") + (character.server ? " · " + character.server : "") +
        (character.running ? " · 기간 수집 중" : "")));
    }
    if (chosen) select.value = chosen;
  }

  function acquisitionPayload() {
    return { key: valueOf("acquisition-profile"), mode: valueOf("acquisition-mode"), search: String(valueOf("acquisition-search") || "") };
  }

  async function acquisitionAction(action, payload, title, message) {
    setText("acquisition-note", "");
    if (title && !(await confirmDialog(title, message))) return;
    try {
      const data = await request(action, payload);
      if (action === "acquisition_export") {
        setText("acquisition-note", "저장했습니다: " + String(data.saved_path || ""));
        return;
      }
      if (action === "acquisition_item_log") {
        const log = byId("acquisition-item-log");
        log.replaceChildren();
        for (const row of Array.isArray(data.rows) ? data.rows : []) {
          log.appendChild(element("li", { text: String(row.observed || "") + " · " + String(row.name || "") + " · " + String(row.quantity) }));
        }
        return;
      }
      if (action !== "acquisition_query") {
        page.sections.acquisition = data && data.characters ? data : page.sections.acquisition;
        renderProfiles();
        return acquisitionAction("acquisition_query", acquisitionPayload());
      }
      if (data.state) page.sections.acquisition = data.state;
      stock.profile = String(payload.key || "");
      const list = byId("acquisition-rows");
      list.replaceChildren();
      for (const row of Array.isArray(data.rows) ? data.rows : []) {
        const item = element("li", {}, [
          element("span", { className: "item-title", text: String(row.name || "") }),
          element("span", { className: "item-detail", text: String(row.quantity) + " · " + String(row.observed || "") }),
        ]);
        item.addEventListener("click", function () {
          acquisitionAction("acquisition_item_log", { key: payload.key, category: row.category || "", name: row.name || "" });
        });
        list.appendChild(item);
      }
      setText("acquisition-note", "전체 " + String(data.total) + "건");
    } catch (error) {
      setText("acquisition-note", messageOf(error));
    }
  }

  async function encyclopediaSearch() {
    try {
      const data = await request("encyclopedia_query", { search: String(valueOf("encyclopedia-search") || "") });
      const list = byId("encyclopedia-rows");
      list.replaceChildren();
      for (const row of Array.isArray(data.rows) ? data.rows : []) {
        const item = element("li", { text: String(row.name || "") });
        item.addEventListener("click", async function () {
          try {
            const detail = await request("encyclopedia_detail", { id: row.id, type: row.type });
            setText("encyclopedia-detail", String(detail.text || ""));
          } catch (error) {
            setText("encyclopedia-detail", messageOf(error));
          }
        });
        list.appendChild(item);
      }
    } catch (error) {
      setText("encyclopedia-detail", messageOf(error));
    }
  }

  function setUpStock() {
    byId("inventory-query").addEventListener("click", function () { stock.offset = 0; inventoryAction("inventory_query"); refreshPins(); });
    byId("inventory-refresh").addEventListener("click", function () { inventoryAction("inventory_refresh"); });
    byId("inventory-prev").addEventListener("click", function () {
      stock.offset = Math.max(0, stock.offset - INVENTORY_PAGE);
      inventoryAction("inventory_query");
    });
    byId("inventory-next").addEventListener("click", function () {
      if (stock.offset + INVENTORY_PAGE < stock.total) stock.offset += INVENTORY_PAGE;
      inventoryAction("inventory_query");
    });
    byId("acquisition-query").addEventListener("click", function () { acquisitionAction("acquisition_query", acquisitionPayload()); });
    byId("acquisition-export").addEventListener("click", function () { acquisitionAction("acquisition_export", acquisitionPayload()); });
    byId("acquisition-start").addEventListener("click", function () { acquisitionAction("acquisition_start", { key: valueOf("acquisition-profile") }); });
    byId("acquisition-stop").addEventListener("click", function () { acquisitionAction("acquisition_stop", { key: valueOf("acquisition-profile") }); });
    byId("acquisition-reset-log").addEventListener("click", function () {
      acquisitionAction("acquisition_reset", { confirm: true, scope: "log" }, "로그 초기화", "수집 로그를 모두 지웁니다.");
    });
    byId("acquisition-reset-all").addEventListener("click", function () {
      acquisitionAction("acquisition_reset", { confirm: true, scope: "all" }, "전체 초기화", "모든 수집 기록을 지웁니다.");
    });
    byId("acquisition-delete").addEventListener("click", function () {
      acquisitionAction("acquisition_delete_character", { confirmed: true, key: valueOf("acquisition-profile") },
        "캐릭터 항목 삭제", "선택한 캐릭터 항목과 수집 기록을 지웁니다.");
    });
    byId("acquisition-delete-unconfirmed").addEventListener("click", function () {
      acquisitionAction("acquisition_delete_unconfirmed", { confirmed: true }, "미확인 가방 삭제", "모든 미확인 가방과 해당 수집 기록을 지웁니다.");
    });
    byId("encyclopedia-query").addEventListener("click", encyclopediaSearch);
  }


  // --- Ondri씨: proposals, review and the assistant queue ---
  // Requests and reasons come from any local process: every text from them
  // is set as text only.

  const review = { editing: null, feature: null, view: null };
  const TASK_FORM_KINDS = ["dungeon", "nightmare_drill", "gather", "processing", "fishing", "life_queue", "bag_cleanup"];

  async function ondriAction(action, payload) {
    showError("ondri-error", "");
    try {
      const data = await request(action, payload);
      poll();
      return data;
    } catch (error) {
      showRefusal("ondri-error", messageOf(error));
      return null;
    }
  }

  function ondriFeatureName(view, id) {
    const row = (Array.isArray(view.features) ? view.features : []).find(function (f) { return f && f.id === id; });
    return row ? String(row.name || id) : String(id);
  }

  // Who filed a proposal, as the user knows them.
  const PROPOSAL_SOURCES = { external_mcp: "외부 AI (MCP)", builtin_qwen: "로컬 제안 모델" };

  function ondriSourceName(source) {
    return Object.prototype.hasOwnProperty.call(PROPOSAL_SOURCES, source) ? PROPOSAL_SOURCES[source] : String(source || "");
  }

  function renderOndri(view) {
    if (!view || typeof view !== "object") return;
    review.view = view;
    const ai = view.ai && typeof view.ai === "object" ? view.ai : {};
    const aiLine = byId("ondri-ai");
    aiLine.dataset.state = String(ai.state || "");
    aiLine.textContent = String(ai.message || "");
    byId("ondri-propose").disabled = ai.state === "running";
    byId("ondri-cancel").disabled = ai.state !== "running";

    const notes = [];
    if (Number(view.proposals_skipped) > 0) notes.push("읽지 못한 제안 " + Number(view.proposals_skipped) + "건");
    if (typeof view.proposals_error === "string") notes.push(view.proposals_error);
    setText("ondri-inbox-note", notes.join(" · "));
    const proposals = byId("ondri-proposals");
    proposals.replaceChildren();
    for (const row of Array.isArray(view.proposals) ? view.proposals : []) {
      if (!row || typeof row !== "object") continue;
      const moved = Array.isArray(row.moved_features) ? row.moved_features : [];
      const features = [];
      for (const id of Array.isArray(row.features) ? row.features : []) {
        const button = element("button", { type: "button", className: "ondri-move", text: ondriFeatureName(view, id) + (moved.includes(id) ? " ✓" : " → 큐로 이동") });
        button.dataset.feature = String(id);
        button.addEventListener("click", function () { ondriAction("ondri_move", { proposal_id: row.id, feature_id: id }); });
        features.push(button);
      }
      proposals.appendChild(element("li", { dataset: { id: String(row.id || ""), source: String(row.source || "") } }, [
        element("div", { className: "ondri-request", text: String(row.request || "") }),
        element("div", { className: "ondri-reason item-detail", text: String(row.reason || "") }),
        element("div", { className: "ondri-source item-progress", text: ondriSourceName(row.source) + " · " + localTime(row.at) +
          (moved.length ? " · 이동: " + moved.map(function (id) { return ondriFeatureName(view, id); }).join(", ") : "") }),
        element("div", { className: "item-head" }, features),
      ]));
    }
    if (!proposals.children.length) proposals.appendChild(element("li", { className: "empty", text: "받은 제안이 없습니다." }));

    const items = byId("ondri-items");
    items.replaceChildren();
    for (const item of Array.isArray(view.items) ? view.items : []) {
      if (!item || typeof item !== "object") continue;
      const stateName = typeof item.state === "string" ? item.state : "";
      const buttons = [];
      const edit = element("button", { type: "button", text: "상세 설정", className: "item-edit" });
      edit.disabled = view.active === true || stateName !== "pending";
      edit.addEventListener("click", function () { ondriBeginEdit(item.id); });
      buttons.push(edit);
      for (const entry of [["up", "위로"], ["down", "아래로"], ["remove", "삭제"]]) {
        const button = element("button", { type: "button", text: entry[1], className: "item-" + entry[0] });
        button.disabled = view.active === true;
        button.addEventListener("click", function () { ondriAction("ondri_edit", { id: item.id, action: entry[0] }); });
        buttons.push(button);
      }
      items.appendChild(element("li", { dataset: { id: String(item.id || ""), state: stateName, configured: String(item.configured === true) } }, [
        element("div", { className: "item-head" }, [
          element("span", { className: "item-title", text: String(item.title || "") }),
          element("span", { className: "item-state", text: STATE_NAMES[stateName] || stateName }),
        ].concat(buttons)),
        element("div", { className: "item-detail", text: String(item.detail || "") }),
        element("div", { className: "item-run", text: questProgressText(item), hidden: !questProgressText(item) }),
        element("div", { className: "item-progress", text: String(item.request || "") }),
      ]));
    }
    if (!items.children.length) items.appendChild(element("li", { className: "empty", text: "등록한 항목이 없습니다." }));
    byId("ondri-run").disabled = view.active === true;
    byId("ondri-finish").disabled = view.active !== true;
    setText("ondri-owner", typeof view.execution_owner === "string" ? "실행 중: " + view.execution_owner : "");
    const mcp = view.mcp && typeof view.mcp === "object" ? view.mcp : {};
    setText("ondri-mcp", "MCP" + (mcp.transport === "stdio" ? " (표준 입출력)" : "") + " · " + String(mcp.status || ""));

    const table = byId("ondri-features");
    if (!table.children.length) {
      for (const row of Array.isArray(view.features) ? view.features : []) {
        if (!row || typeof row !== "object") continue;
        table.appendChild(element("li", { dataset: { id: String(row.id || ""), executable: String(row.executable === true) } }, [
          element("span", { className: "item-title", text: String(row.name || "") }),
          element("span", { className: "item-state", text: String(row.status || "") }),
          element("div", { className: "item-detail", text: String(row.note || "") }),
        ]));
      }
    }
    // Another page or an end of the engine may have closed the editor.
    if (review.editing && view.editing !== review.editing) ondriCloseEditor(false);
  }

  function ondriField(id, label, value) {
    return labelled(label, element("input", { id: id, type: "text", value: String(value || "") }));
  }

  async function ondriBeginEdit(id) {
    const data = await ondriAction("ondri_begin_edit", { id: id });
    if (!data || !data.feature) return;
    review.editing = id;
    review.feature = data.feature;
    const feature = data.feature;
    if (TASK_FORM_KINDS.includes(feature.kind)) {
      // The feature's own screen: the task form, saved into this item.
      byId("task-kind").value = feature.kind;
      buildTaskForm();
      if (feature.kind === "dungeon" && byId("dungeon-module")) {
        byId("dungeon-module").value = String(feature.activity || "");
        fillDungeonModule();
      }
      for (const name of ["task-add", "task-start"]) byId(name).hidden = true;
      for (const name of ["task-ondri-save", "task-ondri-close"]) byId(name).hidden = false;
      selectTab("tasks");
      return;
    }
    const form = byId("ondri-editor-form");
    form.replaceChildren();
    setText("ondri-editor-title", String(feature.name || "") + " · 상세 설정");
    byId("ondri-editor").hidden = false;
    for (const field of await ondriDetailFields(feature)) form.append(field);
  }

  // A choice list of the feature's own screen, or a text field when that
  // screen has nothing to offer yet. Names come from the game: option text only.
  function ondriChoices(id, label, entries, fallbackLabel) {
    if (!entries.length) return ondriField(id, fallbackLabel || label, "");
    const select = element("select", { id: id });
    for (const entry of entries) {
      if (Array.isArray(entry[2])) {
        const group = element("optgroup", { label: String(entry[0]) });
        for (const inner of entry[2]) group.appendChild(choice(inner[0], inner[1]));
        select.appendChild(group);
      } else {
        select.appendChild(choice(entry[0], entry[1]));
      }
    }
    return labelled(label, select);
  }

  // The detail fields of a feature that has no task form: the chat line with
  // the saved quick messages, the quick screen's items, spots and
  // facilities, the music lists, or the quest list's unfinished missions.
  async function ondriDetailFields(feature) {
    if (feature.kind === "chat") {
      const chat = page.sections.chat && typeof page.sections.chat === "object" ? page.sections.chat : {};
      const settings = chat.settings && typeof chat.settings === "object" ? chat.settings : {};
      const quick = Array.isArray(settings.quick_messages) ? settings.quick_messages : [];
      const fields = [];
      if (quick.length) {
        const pick = element("select", { id: "ondri-chat-pick" });
        pick.appendChild(choice("", "직접 입력"));
        for (const row of quick) {
          if (row && typeof row.text === "string") pick.appendChild(choice(row.text, String(row.label || row.text)));
        }
        pick.addEventListener("change", function () { if (pick.value) byId("ondri-chat-text").value = pick.value; });
        fields.push(labelled("저장된 멘트", pick));
      }
      fields.push(ondriField("ondri-chat-text", "멘트", ""));
      return fields;
    }
    if (feature.kind === "quick") {
      let data = {};
      try {
        data = await request("quick_list", {});
      } catch (error) {
        showRefusal("ondri-error", messageOf(error));
      }
      if (feature.action === "gather") {
        const groups = (Array.isArray(data.groups) ? data.groups : []).filter(function (g) { return g && Array.isArray(g.items); });
        return [ondriChoices("ondri-quick-value", "퀵 품목", groups.map(function (g) {
          return [String(g.name || ""), "", g.items.map(function (name) { return [String(name), String(name)]; })];
        }), "퀵 품목 이름")];
      }
      if (feature.action === "fishing") {
        const spots = Array.isArray(data.fishing) ? data.fishing : [];
        return [ondriChoices("ondri-quick-value", "낚시터", spots.filter(function (s) { return s && s.id != null; }).map(function (s) {
          return [String(s.id), String(s.name || s.id)];
        }), "낚시 품목 ID")];
      }
      const facilities = data.processing_groups && typeof data.processing_groups === "object" ? Object.keys(data.processing_groups) : [];
      return [ondriChoices("ondri-quick-value", "가공 시설", facilities.map(function (g) { return [g, g]; }), "가공 시설 그룹")];
    }
    if (feature.kind === "music_action") {
      if (!page.music) {
        try {
          page.music = await request("music_list", {});
        } catch (error) {
          showRefusal("ondri-error", messageOf(error));
        }
      }
      const lists = page.music || { instruments: [], scores: [] };
      const score = feature.action === "score";
      const names = musicRows(score ? lists.scores : lists.instruments).map(function (row) {
        if (!row || typeof row !== "object") return "";
        if (score) return typeof row.DisplayTitle === "string" ? row.DisplayTitle : (typeof row.Title === "string" ? row.Title : "");
        return typeof row.Name === "string" ? row.Name : "";
      }).filter(Boolean);
      return [ondriChoices("ondri-music-name", score ? "악보" : "악기", names.map(function (n) { return [n, n]; }), score ? "악보 이름" : "악기 이름")];
    }
    if (feature.id === "arbeit") {
      const queue = page.sections.quest_queue && typeof page.sections.quest_queue === "object" ? page.sections.quest_queue : {};
      const open = (Array.isArray(queue.items) ? queue.items : []).filter(function (q) {
        return q && q.id != null && q.status !== "complete" && q.mission && typeof q.mission === "object";
      });
      return [ondriChoices("ondri-mission", "퀘스트 목록 항목", open.map(function (q) {
        const m = q.mission;
        return [String(q.id), String(m.quest_title || m.title || q.id) + (m.title && m.title !== m.quest_title ? " · " + String(m.title) : "")];
      }), "퀘스트 목록 항목 ID")];
    }
    return [];
  }

  function ondriEditorRequest() {
    const feature = review.feature || {};
    const body = { id: review.editing, action: "start", payload: { kind: feature.kind }, ui_settings: page.bootstrap && page.bootstrap.settings ? page.bootstrap.settings : {}, ui_context: { feature: feature.id } };
    if (feature.kind === "chat") {
      body.action = "chat_send";
      body.payload = { text: valueOf("ondri-chat-text") };
    } else if (feature.kind === "quick") {
      body.action = "quick_dispatch";
      const key = feature.action === "gather" ? "name" : (feature.action === "fishing" ? "node_id" : "group");
      body.payload = { kind: feature.action };
      body.payload[key] = valueOf("ondri-quick-value");
    } else if (feature.kind === "music_action") {
      body.action = "music_action";
      body.payload = { kind: feature.action, name: valueOf("ondri-music-name") };
    } else if (feature.id === "arbeit") {
      body.mission_id = valueOf("ondri-mission");
    }
    return body;
  }

  async function ondriSave(body) {
    const data = await ondriAction("ondri_save", body);
    if (data && data.saved) {
      ondriCloseEditor(false);
      setText("ondri-ai", String(data.message || ""));
    }
    return data;
  }

  function ondriCloseEditor(tell) {
    if (tell && review.editing) ondriAction("ondri_end_edit", {});
    review.editing = null;
    review.feature = null;
    byId("ondri-editor").hidden = true;
    for (const name of ["task-add", "task-start"]) byId(name).hidden = false;
    for (const name of ["task-ondri-save", "task-ondri-close"]) byId(name).hidden = true;
  }

  function setUpOndri() {
    byId("ondri-propose").addEventListener("click", function () { ondriAction("ondri_propose", { text: byId("ondri-request").value }); });
    byId("ondri-cancel").addEventListener("click", function () { ondriAction("ondri_cancel_ai", {}); });
    byId("ondri-run").addEventListener("click", function () { ondriAction("ondri_run", {}); });
    byId("ondri-finish").addEventListener("click", function () { ondriAction("ondri_finish", {}); });
    byId("ondri-editor-save").addEventListener("click", function () { ondriSave(ondriEditorRequest()); });
    byId("ondri-editor-close").addEventListener("click", function () { ondriCloseEditor(true); });
    byId("task-ondri-save").addEventListener("click", async function () {
      const body = ondriEditorRequest();
      body.payload = taskPayload();
      body.ui_context = { feature: (review.feature || {}).id, tab: "tasks" };
      if (await ondriSave(body)) selectTab("ondri");
    });
    byId("task-ondri-close").addEventListener("click", function () { ondriCloseEditor(true); selectTab("ondri"); });
  }

  // --- quests ---
  // Quest titles, objectives and names come from the game and the journal
  // files: every one is set as text.

  const quests = { view: null, offset: 0, catalogOffset: 0, catalogLimit: 25, catalogFilled: false };
  const QUEST_COUNT_NAMES = [["in_progress", "진행"], ["hidden", "숨김"], ["completed", "완료"], ["all", "전체"]];
  const QUEST_STATUS_NAMES = { pending: "대기", running: "실행 중", complete: "완료", error: "오류", interrupted: "중단됨" };

  function objectiveText(objective) {
    if (!objective || typeof objective !== "object") return "";
    const text = String(objective.text != null ? objective.text : (objective.Description != null ? objective.Description : ""));
    const count = objective.count != null ? objective.count : objective.Count;
    const goal = objective.goal != null ? objective.goal : objective.Goal;
    return goal != null ? text + " (" + String(count != null ? count : 0) + "/" + String(goal) + ")" : text;
  }

  function objectiveList(objectives) {
    const list = element("ul", { className: "quest-objectives" });
    for (const objective of Array.isArray(objectives) ? objectives : []) {
      list.appendChild(element("li", { text: objectiveText(objective) }));
    }
    return list;
  }

  async function questAction(action, payload) {
    showError("quest-error", "");
    try {
      return await request(action, payload);
    } catch (error) {
      showRefusal("quest-error", messageOf(error));
      return null;
    }
  }

  function renderHudQuests(list) {
    if (!list || typeof list !== "object") return;
    setText("quest-hud-status", typeof list.status === "string" ? list.status : "");
    const rows = byId("quest-hud");
    rows.replaceChildren();
    for (const row of Array.isArray(list.rows) ? list.rows : []) {
      if (!row || typeof row !== "object") continue;
      const route = row.route && typeof row.route === "object" ? String(row.route.label || "") : "";
      rows.appendChild(element("li", { dataset: { token: String(row.token || ""), questId: row.quest_id == null ? "" : String(row.quest_id) } }, [
        element("div", { className: "item-head" }, [
          element("span", { className: "item-title quest-title", text: String(row.title || "") }),
          element("span", { className: "item-state", text: String(row.source_label || "") }),
        ]),
        objectiveList(row.objectives),
        element("div", { className: "item-detail", text: route }),
      ]));
    }
  }

  function renderJournal(journal) {
    if (!journal || typeof journal !== "object") return;
    setText("quest-journal-message", typeof journal.message === "string" ? journal.message : "");
    showError("quest-journal-error", typeof journal.error === "string" ? journal.error : "");
    byId("quest-journal-refresh").disabled = journal.busy === true;
    byId("quest-journal-cancel").disabled = journal.busy !== true;
    const list = byId("quest-characters");
    const select = byId("quest-character");
    const chosen = select.value;
    list.replaceChildren();
    select.replaceChildren(choice("", "현재 캐릭터"));
    for (const character of Array.isArray(journal.characters) ? journal.characters : []) {
      if (!character || typeof character !== "object") continue;
      const counts = character.counts && typeof character.counts === "object" ? character.counts : {};
      const summary = QUEST_COUNT_NAMES.map(function (entry) { return entry[1] + " " + String(counts[entry[0]] != null ? counts[entry[0]] : 0); }).join(" · ");
      const name = String(character.name || "") || String(character.character_id || "");
      list.appendChild(element("li", { dataset: { characterId: String(character.character_id || ""), current: String(character.current === true) } }, [
        element("div", { className: "item-head" }, [
          element("span", { className: "item-title", text: name + (character.server ? " · " + String(character.server) : "") }),
          element("span", { className: "item-state", text: character.historical === true ? "저장본" : "이번 읽기" }),
        ]),
        element("div", { className: "item-detail", text: summary + " · " + String(character.captured_at || "") }),
      ]));
      select.appendChild(choice(character.character_id, name));
    }
    select.value = Array.from(select.options).some(function (o) { return o.value === chosen; }) ? chosen : "";
  }

  function renderQuestQueue(queue) {
    if (!queue || typeof queue !== "object") return;
    const list = byId("quest-queue-items");
    list.replaceChildren();
    for (const item of Array.isArray(queue.items) ? queue.items : []) {
      if (!item || typeof item !== "object") continue;
      const mission = item.mission && typeof item.mission === "object" ? item.mission : {};
      const remove = element("button", { type: "button", text: "삭제", className: "item-remove" });
      remove.addEventListener("click", async function () {
        const data = await questAction("quest_queue_remove", { id: item.id });
        if (data) { page.sections.quest_queue = data; renderQuestQueue(data); }
      });
      const done = element("button", { type: "button", text: "직접 완료 확인", className: "item-confirm" });
      done.hidden = item.status === "complete";
      done.addEventListener("click", async function () {
        if (!(await confirmDialog("직접 완료 확인", "게임에서 직접 완료한 퀘스트입니까?"))) return;
        await questAction("quest_queue_confirm", { id: item.id, confirm: true });
      });
      const status = typeof item.status === "string" ? item.status : "";
      list.appendChild(element("li", { dataset: { id: String(item.id || ""), state: status } }, [
        element("div", { className: "item-head" }, [
          element("span", { className: "item-title", text: String(mission.quest_title || mission.title || "") }),
          element("span", { className: "item-state", text: QUEST_STATUS_NAMES[status] || status }),
          remove, done,
        ]),
        element("div", { className: "item-detail", text: String(item.detail || "") }),
      ]));
    }
    if (!list.children.length) list.appendChild(element("li", { className: "empty", text: "등록한 퀘스트가 없습니다." }));
  }

  function renderCheckRows(view) {
    if (!view || typeof view !== "object") return;
    quests.view = view;
    quests.offset = Number(view.offset) || 0;
    const list = byId("quest-check-rows");
    list.replaceChildren();
    for (const row of Array.isArray(view.rows) ? view.rows : []) {
      if (!row || typeof row !== "object") continue;
      const box = element("input", { type: "checkbox", className: "quest-check" });
      box.dataset.key = String(row.key || "");
      const step = row.step_title ? " · " + String(row.step_title) : "";
      list.appendChild(element("li", { dataset: { key: String(row.key || ""), questId: row.quest_id == null ? "" : String(row.quest_id) } }, [
        element("label", { className: "item-head" }, [
          box,
          element("span", { className: "item-title quest-title", text: String(row.title || "") + step }),
          element("span", { className: "item-state", text: String(row.status_label || "") + (row.type ? " · " + String(row.type) : "") }),
        ]),
        objectiveList(row.objectives),
        element("div", { className: "item-detail", text: String(row.description || "") }),
      ]));
    }
    if (!list.children.length) list.appendChild(element("li", { className: "empty", text: "표시할 퀘스트가 없습니다." }));
    const total = Number(view.total) || 0;
    const limit = Number(view.limit) || 25;
    setText("quest-check-note", (view.message ? String(view.message) + " · " : "") + "총 " + String(total) + "개 · " +
      String(Math.floor(quests.offset / limit) + 1) + "쪽" + (view.historical === true ? " · 저장본" : ""));
    byId("quest-prev").disabled = quests.offset <= 0;
    byId("quest-next").disabled = quests.offset + limit >= total;
  }

  async function queryQuests(offset) {
    const payload = { view: valueOf("quest-view"), search: String(valueOf("quest-search") || ""), offset: Math.max(0, offset), limit: 25 };
    const character = valueOf("quest-character");
    if (character) payload.character_id = character;
    const view = await questAction("quest_inspection_query", payload);
    if (view) renderCheckRows(view);
  }

  async function addCheckedQuests() {
    const view = quests.view;
    const keys = Array.from(document.querySelectorAll("#quest-check-rows .quest-check")).filter(function (box) { return box.checked; })
      .map(function (box) { return box.dataset.key; });
    if (!view) return showRefusal("quest-error", "먼저 퀘스트 확인 목록을 조회해 주세요.");
    const queue = await questAction("quest_inspection_add", { keys: keys, captured_at: view.captured_at, character_id: view.character_id });
    if (!queue) return;
    page.sections.quest_queue = queue;
    renderQuestQueue(queue);
    try {
      const operations = await request("operation_status", {});
      page.sections.operation_queue = operations;
      renderQueue(operations);
    } catch (error) {
      showRefusal("quest-error", messageOf(error));
    }
    await queryQuests(quests.offset);
  }

  function fillCatalogFilters(data) {
    if (quests.catalogFilled) return;
    quests.catalogFilled = true;
    const kinds = byId("quest-catalog-kind");
    for (const type of Array.isArray(data.types) ? data.types : []) {
      if (type && typeof type === "object") kinds.appendChild(choice(type.key, String(type.label || type.key) + " (" + String(type.count || 0) + ")"));
    }
    const categories = byId("quest-catalog-category");
    for (const category of Array.isArray(data.categories) ? data.categories : []) categories.appendChild(choice(category, category));
  }

  async function showCatalogDetail(id) {
    const detail = await questAction("quest_catalog_detail", { id: String(id) });
    const box = byId("quest-catalog-detail");
    box.replaceChildren();
    if (!detail || typeof detail !== "object") return;
    box.appendChild(element("h4", { className: "quest-title", text: String(detail.title || "") }));
    box.appendChild(element("p", { text: String(detail.description || "") }));
    const steps = element("ol", {});
    for (const step of Array.isArray(detail.steps) ? detail.steps : []) {
      if (!step || typeof step !== "object") continue;
      steps.appendChild(element("li", {}, [element("span", { text: String(step.title || "") }), objectiveList(step.objectives)]));
    }
    box.appendChild(steps);
  }

  async function queryCatalog(offset) {
    const payload = { kind: valueOf("quest-catalog-kind") || "all", category: valueOf("quest-catalog-category") || "all",
      search: String(valueOf("quest-catalog-search") || ""), offset: Math.max(0, offset), limit: quests.catalogLimit };
    const data = await questAction("quest_catalog_query", payload);
    if (!data || typeof data !== "object") return;
    fillCatalogFilters(data);
    quests.catalogOffset = Number(data.offset) || 0;
    const list = byId("quest-catalog-rows");
    list.replaceChildren();
    for (const row of Array.isArray(data.rows) ? data.rows : []) {
      if (!row || typeof row !== "object") continue;
      const open = element("button", { type: "button", text: "상세", className: "item-detail-open" });
      open.addEventListener("click", function () { showCatalogDetail(row.id); });
      list.appendChild(element("li", { dataset: { id: String(row.id || "") } }, [
        element("div", { className: "item-head" }, [
          element("span", { className: "item-title quest-title", text: String(row.title || "") }),
          element("span", { className: "item-state", text: String(row.type_label || "") }),
          open,
        ]),
        element("div", { className: "item-detail", text: String(row.description || "") }),
      ]));
    }
    const total = Number(data.total) || 0;
    setText("quest-catalog-note", "총 " + String(total) + "개 · 보유 여부와 무관한 정적 자료");
    byId("quest-catalog-prev").disabled = quests.catalogOffset <= 0;
    byId("quest-catalog-next").disabled = quests.catalogOffset + quests.catalogLimit >= total;
  }

  function renderQuests() {
    const sections = page.sections;
    renderHudQuests(sections.current_quests);
    renderJournal(sections.quest_journal);
    renderQuestQueue(sections.quest_queue);
  }

  function setUpQuests() {
    byId("quest-refresh").addEventListener("click", async function () {
      const list = await questAction("quest_refresh", {});
      if (list) {
        page.sections.current_quests = list;
        renderHudQuests(list);
        if (valueOf("quest-view") === "hud") await queryQuests(0);
      }
    });
    byId("quest-journal-refresh").addEventListener("click", async function () {
      const journal = await questAction("quest_journal_refresh", { elevated: valueOf("quest-elevated") === true });
      if (journal) renderJournal(journal);
    });
    byId("quest-journal-cancel").addEventListener("click", async function () {
      const journal = await questAction("quest_journal_cancel", {});
      if (journal) renderJournal(journal);
    });
    byId("quest-query").addEventListener("click", function () { queryQuests(0); });
    byId("quest-view").addEventListener("change", function () { queryQuests(0); });
    byId("quest-prev").addEventListener("click", function () { queryQuests(quests.offset - 25); });
    byId("quest-next").addEventListener("click", function () { queryQuests(quests.offset + 25); });
    byId("quest-check-add").addEventListener("click", addCheckedQuests);
    byId("quest-queue-clear").addEventListener("click", async function () {
      if (!(await confirmDialog("퀘스트 큐 전체삭제", "퀘스트 큐의 모든 항목을 지웁니다. 계속할까요?"))) return;
      const data = await questAction("quest_queue_clear", { confirm: true });
      if (data) { page.sections.quest_queue = data; renderQuestQueue(data); }
    });
    byId("quest-catalog-query").addEventListener("click", function () { queryCatalog(0); });
    byId("quest-catalog-prev").addEventListener("click", function () { queryCatalog(quests.catalogOffset - quests.catalogLimit); });
    byId("quest-catalog-next").addEventListener("click", function () { queryCatalog(quests.catalogOffset + quests.catalogLimit); });
    byId("tab-quests").addEventListener("click", function () {
      if (!quests.view) queryQuests(0);
      if (!quests.catalogFilled) queryCatalog(0);
    });
  }

  // --- movement: the current map and the destination catalog ---
  // Marker titles and destination names come from the game and data files:
  // set as text.

  const mapView = { worldsFilled: false };

  function renderMapWorkspace(workspace) {
    if (!workspace || typeof workspace !== "object") return;
    const connected = workspace.admin_connected === true ? " · 관리자 읽기 연결됨" : "";
    setText("map-message", String(workspace.message || "") + connected);
    showError("map-error", typeof workspace.error === "string" ? workspace.error : "");
    byId("map-refresh").disabled = workspace.busy === true;
    byId("map-close").disabled = workspace.admin_connected !== true && workspace.busy !== true;
    const token = workspace.selection_token == null ? "" : String(workspace.selection_token);
    if (byId("map-markers").dataset.token !== token) {
      byId("map-markers").dataset.token = token;
      if (token) queryMarkers();
      else byId("map-markers").replaceChildren();
    }
  }

  async function mapAction(action, payload, errorId) {
    showError(errorId, "");
    try {
      return await request(action, payload);
    } catch (error) {
      showRefusal(errorId, messageOf(error));
      return null;
    }
  }

  async function queryMarkers() {
    const data = await mapAction("map_query", { search: String(valueOf("map-search") || ""), offset: 0, limit: 100 }, "map-error");
    if (!data || typeof data !== "object") return;
    const list = byId("map-markers");
    list.replaceChildren();
    for (const row of Array.isArray(data.rows) ? data.rows : []) {
      if (!row || typeof row !== "object") continue;
      const position = Array.isArray(row.map_position) ? row.map_position.map(String).join(", ") : "";
      list.appendChild(element("li", { dataset: { key: String(row.key || "") } }, [
        element("div", { className: "item-head" }, [
          element("span", { className: "item-title map-title", text: String(row.title || "") }),
          element("span", { className: "item-state", text: row.move_enabled === true ? "이동 가능" : "이동 불가" }),
        ]),
        element("div", { className: "item-detail", text: position }),
      ]));
    }
    if (!list.children.length) list.appendChild(element("li", { className: "empty", text: "표시할 지점이 없습니다." }));
  }

  async function queryDestinations() {
    const data = await mapAction("map_catalog_query", { kind: valueOf("map-catalog-kind") || "all", world: valueOf("map-catalog-world") || "",
      search: String(valueOf("map-catalog-search") || ""), offset: 0, limit: 100 }, "map-error");
    if (!data || typeof data !== "object") return;
    if (!mapView.worldsFilled) {
      mapView.worldsFilled = true;
      for (const world of Array.isArray(data.worlds) ? data.worlds : []) byId("map-catalog-world").appendChild(choice(world, world));
    }
    const list = byId("map-catalog-rows");
    list.replaceChildren();
    for (const row of Array.isArray(data.rows) ? data.rows : []) {
      if (!row || typeof row !== "object") continue;
      list.appendChild(element("li", { dataset: { id: String(row.id || "") } }, [
        element("div", { className: "item-head" }, [
          element("span", { className: "item-title map-title", text: String(row.name || "") }),
          element("span", { className: "item-state", text: String(row.category || row.kind || "") }),
        ]),
        element("div", { className: "item-detail", text: String(row.world_data_key || "") }),
      ]));
    }
    setText("map-catalog-note", "총 " + String(Number(data.total) || 0) + "개 · 정적 목적지이며 현재 위치가 아닙니다.");
  }

  function setUpMap() {
    byId("map-refresh").addEventListener("click", async function () {
      const workspace = await mapAction("map_refresh", { elevated: valueOf("map-elevated") === true }, "map-error");
      if (workspace) renderMapWorkspace(workspace);
    });
    byId("map-close").addEventListener("click", function () { mapAction("map_read_close", {}, "map-error"); });
    byId("map-query").addEventListener("click", queryMarkers);
    byId("map-catalog-query").addEventListener("click", queryDestinations);
    byId("tab-map").addEventListener("click", function () { if (!mapView.worldsFilled) queryDestinations(); });
  }

  // --- map panel: the bundle's region images and a destination picked on them ---
  // Titles and names come from bundle files: set as text. A pick becomes the
  // map-move payload the engine validates again before anything runs.

  function createMapPanel() {
    const host = byId("map-atlas-host");
    const regions = host.querySelector("[data-regions]");
    const markers = host.querySelector("[data-markers]");
    const canvas = host.querySelector("canvas");
    const title = host.querySelector("[data-title]");
    const move = host.querySelector("[data-move]");
    const enqueue = host.querySelector("[data-enqueue]");
    const status = host.querySelector(".mm-status");
    const panel = {
      bundle: null,        // the active bundle's manifest as the engine served it
      resource: "",        // the region shown
      image: null,         // its decoded image, once drawn
      generation: 0,       // counts region changes so a late image is dropped
      loading: null,       // the bundle request under way
      selection: null,
      icons: {},
    };

    function say(text, failed) {
      status.textContent = text == null ? "" : String(text);
      status.dataset.state = failed ? "error" : "";
    }

    function mapRow(resource) {
      const maps = panel.bundle && Array.isArray(panel.bundle.maps) ? panel.bundle.maps : [];
      return maps.find(function (row) { return row && row.resource === resource; }) || null;
    }

    function markersOf(resource) {
      const rows = panel.bundle && Array.isArray(panel.bundle.markers) ? panel.bundle.markers : [];
      return rows.filter(function (row) { return row && row.resource === resource && typeof row.key === "string"; });
    }

    function bundleId() {
      return panel.bundle && panel.bundle.bundle && typeof panel.bundle.bundle.bundle_id === "string" ? panel.bundle.bundle.bundle_id : "";
    }

    function decode(dataUrl) {
      return new Promise(function (resolve, reject) {
        const image = new Image();
        image.addEventListener("load", function () { resolve(image); });
        image.addEventListener("error", function () { reject(new Error("지도 이미지를 표시하지 못했습니다.")); });
        image.src = dataUrl;
      });
    }

    function draw() {
      const context = canvas.getContext("2d");
      context.clearRect(0, 0, canvas.width, canvas.height);
      if (!panel.image) return;
      context.drawImage(panel.image, 0, 0, canvas.width, canvas.height);
      for (const marker of markersOf(panel.resource)) {
        if (!Array.isArray(marker.uv) || marker.uv.length !== 2) continue;
        const x = Number(marker.uv[0]) * canvas.width;
        const y = Number(marker.uv[1]) * canvas.height;
        const icon = panel.icons[marker.icon];
        if (icon) context.drawImage(icon, x - 8, y - 8, 16, 16);
        else {
          context.fillStyle = "#2b6cb0";
          context.beginPath();
          context.arc(x, y, 5, 0, 2 * Math.PI);
          context.fill();
        }
      }
      const picked = panel.selection;
      if (picked && picked.resource === panel.resource) {
        context.strokeStyle = "#e8743b";
        context.lineWidth = 3;
        context.beginPath();
        context.arc(picked.uv[0] * canvas.width, picked.uv[1] * canvas.height, 11, 0, 2 * Math.PI);
        context.stroke();
      }
    }

    function setSelection(selection) {
      panel.selection = selection;
      title.textContent = selection ? selection.title : "선택 없음";
      move.disabled = !selection;
      enqueue.disabled = !selection;
      markers.value = selection && selection.marker_key ? selection.marker_key : "";
      draw();
    }

    function fillMarkers(resource) {
      markers.replaceChildren(choice("", "목적지 선택"));
      for (const marker of markersOf(resource)) markers.appendChild(choice(marker.key, String(marker.name == null ? "" : marker.name)));
    }

    async function loadIcons(icons) {
      panel.icons = {};
      for (const key of Object.keys(icons && typeof icons === "object" ? icons : {})) {
        const icon = icons[key];
        if (!icon || typeof icon.data_url !== "string") continue;
        try {
          panel.icons[key] = await decode(icon.data_url);
        } catch (error) {
          // A marker without its icon is drawn as a dot.
        }
      }
    }

    async function loadBundle() {
      const data = await request("map_atlas_bundle", {});
      panel.bundle = data && typeof data === "object" ? data : null;
      await loadIcons(panel.bundle ? panel.bundle.icons : null);
      regions.replaceChildren();
      for (const row of panel.bundle && Array.isArray(panel.bundle.maps) ? panel.bundle.maps : []) {
        if (!row || typeof row.resource !== "string") continue;
        regions.appendChild(choice(row.resource, String(row.title || row.resource)));
      }
    }

    function ensureBundle() {
      if (panel.bundle) return Promise.resolve();
      if (!panel.loading) {
        panel.loading = loadBundle().finally(function () { panel.loading = null; });
      }
      return panel.loading;
    }

    // Shows one region: its image, its markers and its marker options.
    async function choose(resource) {
      const generation = ++panel.generation;
      panel.image = null;
      try {
        await ensureBundle();
        const row = mapRow(String(resource));
        if (!row) throw new Error("해당 지도 이미지가 없습니다.");
        panel.resource = row.resource;
        regions.value = row.resource;
        fillMarkers(row.resource);
        if (panel.selection && panel.selection.resource !== row.resource) setSelection(null);
        const data = await request("map_atlas_image", { bundle_id: bundleId(), resource: row.resource });
        const image = await decode(data && typeof data.data_url === "string" ? data.data_url : "");
        if (generation !== panel.generation) return;
        panel.image = image;
        draw();
      } catch (error) {
        if (generation === panel.generation) say(messageOf(error), true);
      }
    }

    async function selectMarker(key) {
      await ensureBundle();
      const rows = panel.bundle && Array.isArray(panel.bundle.markers) ? panel.bundle.markers : [];
      const marker = rows.find(function (row) { return row && row.key === key; });
      if (!marker) {
        setSelection(null);
        return;
      }
      if (marker.resource !== panel.resource || !panel.image) await choose(marker.resource);
      const row = mapRow(marker.resource);
      setSelection({
        method: "spot",
        bundle_id: bundleId(),
        resource: marker.resource,
        marker_key: marker.key,
        uv: [Number(marker.uv[0]), Number(marker.uv[1])],
        title: String(row && row.title ? row.title : marker.resource) + " · " + String(marker.name == null ? "" : marker.name),
      });
    }

    function pickPoint(event) {
      const row = mapRow(panel.resource);
      if (!row || !panel.image) return;
      if (Number(row.map_type) === 1) {
        say("월드맵에서는 지역을 먼저 선택해 주세요.", true);
        return;
      }
      const box = canvas.getBoundingClientRect();
      const u = Math.min(1, Math.max(0, (event.clientX - box.left) / box.width));
      const v = Math.min(1, Math.max(0, (event.clientY - box.top) / box.height));
      setSelection({
        method: "coordinate",
        bundle_id: bundleId(),
        resource: row.resource,
        marker_key: null,
        uv: [u, v],
        title: String(row.title || row.resource) + " · 선택 위치",
      });
    }

    // The payload the map actions take; the engine fills in the owner.
    function payload() {
      const picked = panel.selection;
      const row = picked ? mapRow(picked.resource) : null;
      if (!picked || !row) return null;
      const destination = {
        uv: picked.uv.slice(),
        resource: row.resource,
        image_sha256: row.image_sha256,
        expected_owner: null,
        world_data_key: row.world_data_key,
      };
      if (picked.method === "spot") destination.marker_key = picked.marker_key;
      return { kind: "map_move", action: "walk", method: picked.method, bundle_id: picked.bundle_id, map_module: 1, destination: destination };
    }

    async function send(action) {
      const body = payload();
      if (!body) {
        say("목적지를 먼저 선택해 주세요.", true);
        return;
      }
      try {
        const data = await request(action, body);
        say(data && typeof data.message === "string" && data.message ? data.message : "운용 큐에 추가했습니다.", false);
      } catch (error) {
        say(messageOf(error), true);
      }
    }

    async function refresh() {
      try {
        const data = await request("map_atlas_state", {});
        const read = data && data.read_status && typeof data.read_status === "object" ? data.read_status : {};
        const parts = [];
        if (typeof read.message === "string" && read.message) parts.push(read.message);
        if (typeof read.error === "string" && read.error) parts.push(read.error);
        if (typeof data.error === "string" && data.error) parts.push(data.error);
        const note = data.bundle && typeof data.bundle.note === "string" ? data.bundle.note : "";
        if (note) parts.push(note);
        say(parts.join(" · "), Boolean(read.error || data.error));
      } catch (error) {
        say(messageOf(error), true);
      }
    }

    async function stop() {
      try {
        await request("map_atlas_stop", {});
        say("이동 요청을 중지했습니다.", false);
      } catch (error) {
        say(messageOf(error), true);
      }
    }

    regions.addEventListener("change", function () { choose(regions.value); });
    markers.addEventListener("change", function () {
      if (markers.value) selectMarker(markers.value);
      else setSelection(null);
    });
    canvas.addEventListener("click", pickPoint);
    move.addEventListener("click", function () { send("map_atlas_move"); });
    enqueue.addEventListener("click", function () { send("map_atlas_enqueue"); });
    host.querySelector("[data-stop]").addEventListener("click", stop);
    host.querySelector("[data-refresh]").addEventListener("click", refresh);

    // Shows the first region and the engine's map state once the view opens.
    async function open() {
      if (!panel.resource) {
        await ensureBundle().catch(function (error) { say(messageOf(error), true); });
        if (regions.options.length) await choose(regions.options[0].value);
      }
      await refresh();
    }

    return Object.freeze({
      open: open,
      imageReady: function () { return panel.image !== null; },
      choose: choose,
      selectMarker: selectMarker,
      getSelection: function () {
        return panel.selection ? Object.assign({}, panel.selection, { uv: panel.selection.uv.slice() }) : null;
      },
      refresh: refresh,
    });
  }

  function showSection(view) {
    for (const button of document.querySelectorAll("[data-section-view]")) {
      button.setAttribute("aria-selected", button.dataset.sectionView === view ? "true" : "false");
    }
    state.main = view;
    if (view === "movement" && state.mapPanel) state.mapPanel.open();
  }

  // --- tabs ---

  function selectTab(name) {
    for (const tab of document.querySelectorAll("#work-tabs .tab")) {
      tab.setAttribute("aria-selected", tab.dataset.tab === name ? "true" : "false");
    }
    for (const panel of document.querySelectorAll(".tab-panel")) {
      panel.hidden = panel.dataset.tabPanel !== name;
    }
    if (name === "map") showSection("movement");
    else state.main = name;
  }

  function setUpWorkPanel() {
    for (const tab of document.querySelectorAll("#work-tabs .tab")) {
      tab.addEventListener("click", function () { selectTab(tab.dataset.tab); });
    }
    for (const button of document.querySelectorAll("#health-lights .light-check")) {
      button.addEventListener("click", function () { runCheck(button.dataset.check); });
    }
  }

  function renderEngineFailure(error) {
    setBadge("error", "응답 없음");
    const detail = byId("engine-detail");
    detail.hidden = false;
    detail.textContent = messageOf(error);
  }

  // Merges a snapshot answer: with the section protocol only the changed
  // sections arrive, and a new epoch means the page knows nothing yet.
  function mergeSnapshot(data) {
    if (!data || typeof data !== "object") return;
    if (data._snapshot_protocol === 1) {
      if (data._snapshot_epoch !== page.epoch) {
        page.sections = {};
        page.epoch = data._snapshot_epoch;
      }
      for (const key of Object.keys(data)) {
        if (!key.startsWith("_")) page.sections[key] = data[key];
      }
      page.revisions = data._section_revisions && typeof data._section_revisions === "object" ? data._section_revisions : {};
    } else {
      page.sections = Object.assign({}, data);
      page.epoch = null;
      page.revisions = {};
    }
  }

  function snapshotRequest() {
    const payload = { snapshot_protocol: 1, known_sections: page.revisions };
    if (page.epoch) payload.snapshot_epoch = page.epoch;
    return payload;
  }

  async function poll() {
    page.timer = 0;
    if (state.closing || page.polling) return;
    page.polling = true;
    try {
      const answered = check.answered;
      const data = await request("snapshot", snapshotRequest());
      // Lights read before a check answered are older than the answer shown.
      if (check.answered !== answered && data && typeof data === "object") delete data.health;
      mergeSnapshot(data);
      renderStatus();
    } catch (error) {
      renderEngineFailure(error);
    } finally {
      page.polling = false;
      schedulePoll();
    }
  }

  function schedulePoll() {
    if (!state.closing && !page.timer) page.timer = window.setTimeout(poll, POLL_MS);
  }

  // --- updates ---

  const FILE_POLL_MS = 500;
  const update = { picking: false };

  function showError(id, text) {
    const element = byId(id);
    element.hidden = !text;
    element.textContent = text || "";
  }

  // A refusal answers one action of the user's: it is shown on the line
  // beside the form that caused it, brought into view, and cleared as soon as
  // the user acts again, so that no line outlives its cause.
  function showRefusal(id, text) {
    showError(id, text);
    const line = byId(id);
    if (!text) return;
    line.dataset.refusal = "true";
    line.scrollIntoView({ block: "nearest" });
  }

  function clearRefusals() {
    for (const line of document.querySelectorAll("[data-refusal]")) {
      delete line.dataset.refusal;
      line.textContent = "";
      if (line.classList.contains("status-detail")) line.hidden = true;
    }
    queueView.refusal = null;
  }

  // Every press of a control and every changed field is a new action.
  function watchActions() {
    document.addEventListener("click", function (event) {
      if (event.target instanceof Element && event.target.closest("button, .file-button")) clearRefusals();
    }, true);
    document.addEventListener("change", function (event) {
      if (event.target instanceof Element && event.target.closest("input, select")) clearRefusals();
    }, true);
  }

  function renderPatch(patch) {
    if (!patch || typeof patch !== "object") return;
    setText("patch-message", typeof patch.message === "string" ? patch.message : "");
    showError("patch-error", typeof patch.error === "string" ? patch.error : "");
    const busy = patch.pending !== null && patch.pending !== undefined;
    const list = byId("patch-packages");
    list.replaceChildren();
    for (const row of Array.isArray(patch.packages) ? patch.packages : []) {
      if (!row || typeof row !== "object") continue;
      const item = document.createElement("li");
      const label = document.createElement("span");
      label.textContent = String(row.name || "") + " · " + String(row.revision || "") +
        (row.summary ? " · " + String(row.summary) : "");
      item.appendChild(label);
      if (row.kind !== "program") {
        const apply = document.createElement("button");
        apply.type = "button";
        apply.textContent = "적용";
        apply.disabled = busy;
        apply.addEventListener("click", function () { importPackage(String(row.name || "")); });
        item.appendChild(apply);
      }
      list.appendChild(item);
    }
    const errors = byId("patch-errors");
    errors.replaceChildren();
    for (const row of Array.isArray(patch.package_errors) ? patch.package_errors : []) {
      if (!row || typeof row !== "object") continue;
      const item = document.createElement("li");
      item.textContent = String(row.name || "") + ": " + String(row.error || "");
      errors.appendChild(item);
    }
    renderOnline(patch.online);
  }

  function renderOnline(online) {
    if (!online || typeof online !== "object") return;
    setText("online-message", typeof online.message === "string" ? online.message : "");
    const available = online.available && typeof online.available === "object" ? online.available : null;
    setText("online-detail", available ? "새 버전 " + String(available.version || "") + " · " + String(available.summary || "") : "");
    showError("online-error", typeof online.error === "string" ? online.error : "");
    const progress = byId("online-progress");
    const total = Number(online.total_bytes) || 0;
    progress.hidden = online.phase !== "downloading" || total <= 0;
    progress.max = total > 0 ? total : 1;
    progress.value = Math.min(Number(online.downloaded_bytes) || 0, progress.max);
    byId("online-check").disabled = online.enabled !== true;
    const apply = byId("online-apply");
    apply.disabled = !(available && (online.phase === "available" || online.phase === "error"));
    apply.dataset.revision = available ? String(available.revision || "") : "";
  }

  async function updateAction(action, payload) {
    try {
      const data = await request(action, payload);
      if (action.startsWith("online_")) {
        renderOnline(data);
      } else {
        page.sections.patch = data;
        renderPatch(data);
      }
    } catch (error) {
      showRefusal("patch-error", messageOf(error));
    }
  }

  function importPackage(name) {
    return updateAction("patch_import", { name: name });
  }

  function fileStateText(state) {
    switch (state && state.phase) {
      case "selecting": return "파일 선택창이 열려 있습니다.";
      case "importing": return "선택한 파일을 확인하고 있습니다.";
      case "selected": return "업데이트 폴더에 가져왔습니다: " + String(state.package && state.package.name || "");
      case "cancelled": return "파일을 선택하지 않았습니다.";
      case "error": return String(state.message || "");
      default: return "";
    }
  }

  async function chooseFile() {
    if (update.picking) return;
    update.picking = true;
    try {
      let state = await request("patch_choose_file", {});
      while (state && (state.phase === "selecting" || state.phase === "importing")) {
        setText("patch-file-state", fileStateText(state));
        await new Promise(function (resolve) { window.setTimeout(resolve, FILE_POLL_MS); });
        state = await request("patch_file_status", {});
      }
      setText("patch-file-state", fileStateText(state));
      await updateAction("patch_status", {});
    } catch (error) {
      setText("patch-file-state", messageOf(error));
    } finally {
      update.picking = false;
    }
  }

  function setUpUpdatePanel() {
    byId("patch-refresh").addEventListener("click", function () { updateAction("patch_status", {}); });
    byId("patch-choose").addEventListener("click", chooseFile);
    byId("online-check").addEventListener("click", function () { updateAction("online_update_check", {}); });
    byId("online-apply").addEventListener("click", function () {
      const revision = byId("online-apply").dataset.revision;
      if (revision) updateAction("online_update_apply", { revision: revision });
    });
  }

  // --- page size ---

  function validScale(value) {
    return Number.isInteger(value) && value >= SCALE_MIN && value <= SCALE_MAX && value % SCALE_STEP === 0;
  }

  function buildScaleChoices() {
    const select = byId("ui-scale");
    select.replaceChildren();
    for (let percent = SCALE_MIN; percent <= SCALE_MAX; percent += SCALE_STEP) {
      const choice = document.createElement("option");
      choice.value = String(percent);
      choice.textContent = percent + "%";
      select.appendChild(choice);
    }
    select.value = String(page.scale);
    select.addEventListener("change", function () {
      changeScale(Number(select.value));
    });
  }

  function scaleNote(text, failed) {
    const note = byId("ui-scale-note");
    note.textContent = text;
    if (failed) {
      note.dataset.state = "error";
    } else {
      delete note.dataset.state;
    }
  }

  async function applyScale(percent) {
    const result = await request("ui_scale", { percent: percent });
    page.scale = result && Number.isInteger(result.percent) ? result.percent : percent;
    byId("ui-scale").value = String(page.scale);
    return page.scale;
  }

  async function changeScale(percent) {
    const previous = page.scale;
    try {
      const applied = await applyScale(percent);
      scaleNote("화면 크기 " + applied + "%를 적용했습니다.", false);
      page.unsaved = { appearance: { scale_percent: applied } };
      await saveSettings();
    } catch (error) {
      byId("ui-scale").value = String(previous);
      scaleNote(messageOf(error), true);
    }
  }

  // --- settings ---

  async function saveSettings() {
    if (page.saving) await page.saving.catch(function () {});
    if (!page.unsaved) return;
    const patch = page.unsaved;
    page.saving = request("settings_save", { settings: patch });
    try {
      await page.saving;
      if (page.unsaved === patch) page.unsaved = null;
    } finally {
      page.saving = null;
    }
  }

  async function flushSave() {
    try {
      await saveSettings();
    } catch (error) {
      throw new Error("화면 설정을 저장하지 못했습니다: " + messageOf(error));
    }
    return true;
  }

  function setClosing(flag) {
    state.closing = flag === true;
    byId("closing-line").hidden = !state.closing;
    byId("ui-scale").disabled = state.closing || !state.ready;
    if (state.closing) {
      if (page.timer) window.clearTimeout(page.timer);
      page.timer = 0;
    } else if (state.ready) {
      schedulePoll();
    }
    return state.closing;
  }

  // --- page swap ---

  function capturePatchState() {
    return {
      scale_percent: page.scale,
      unsaved: page.unsaved,
      dialog: byId("app-dialog").open ? { title: byId("dialog-title").textContent, message: byId("dialog-content").textContent } : null,
    };
  }

  function restorePatchState(saved) {
    if (!state.ready) return false;
    if (!saved || typeof saved !== "object") return true;
    if (saved.unsaved && typeof saved.unsaved === "object") page.unsaved = saved.unsaved;
    if (validScale(saved.scale_percent)) {
      page.scale = saved.scale_percent;
      byId("ui-scale").value = String(page.scale);
    }
    if (saved.dialog && typeof saved.dialog === "object") {
      showDialog(String(saved.dialog.title || ""), String(saved.dialog.message || ""));
    }
    return true;
  }

  // --- start ---

  async function start() {
    buildScaleChoices();
    setUpUpdatePanel();
    setUpWorkPanel();
    watchActions();
    let data = null;
    for (;;) {
      try {
        data = await request("bootstrap", {});
        break;
      } catch (error) {
        renderEngineFailure(error);
        await new Promise(function (resolve) { window.setTimeout(resolve, POLL_MS); });
      }
    }
    page.bootstrap = data;
    renderProduct(data || {});
    setUpQueueAndTasks();
    setUpRecords();
    setUpChat();
    setUpStock();
    setUpOndri();
    setUpQuests();
    setUpMap();
    state.mapPanel = createMapPanel();
    buildTaskForm();
    buildSettingsForm();
    if (data && data.operation_queue) renderQueue(data.operation_queue);
    if (data && data.ondri_queue) renderOndri(data.ondri_queue);
    const settings = data && typeof data.settings === "object" && data.settings ? data.settings : {};
    const appearance = settings.appearance && typeof settings.appearance === "object" ? settings.appearance : {};
    if (validScale(appearance.scale_percent) && appearance.scale_percent !== page.scale) {
      try {
        await applyScale(appearance.scale_percent);
      } catch (error) {
        scaleNote(messageOf(error), true);
      }
    }
    if (data && data.patch) page.sections.patch = data.patch;
    state.ready = true;
    byId("ui-scale").disabled = state.closing;
    renderPatch(page.sections.patch);
    updateAction("patch_status", {});
    await poll();
  }

  window.TorvekUI = Object.freeze({
    state: state,
    flushSave: flushSave,
    setClosing: setClosing,
    capturePatchState: capturePatchState,
    restorePatchState: restorePatchState,
  });

  start();
})();
