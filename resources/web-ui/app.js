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
        text = "실행 중: " + name + (typeof job.started === "string" ? " · 시작 " + job.started.slice(11, 19) : "");
      } else {
        text = "마지막 작업: " + name + (typeof job.finished === "string" ? " · 종료 " + job.finished.slice(11, 19) : "");
      }
    } else if (busy) {
      text = "확인 작업 중";
    }
    if (resetPending) text += " · 작업 초기화 대기";
    setText("job-state", text);
  }

  const check = { running: false };

  function renderLights(health) {
    const records = health && typeof health === "object" ? health : {};
    for (const item of document.querySelectorAll("#health-lights .light")) {
      const record = records[item.dataset.kind];
      const known = record && typeof record === "object";
      const lightState = known && typeof record.state === "string" ? record.state : "unknown";
      item.dataset.state = lightState;
      item.querySelector(".light-message").textContent = known && typeof record.message === "string" ? record.message : "미확인";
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
    } catch (error) {
      showError("check-error", messageOf(error));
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

  // --- tabs ---

  function selectTab(name) {
    for (const tab of document.querySelectorAll("#work-tabs .tab")) {
      tab.setAttribute("aria-selected", tab.dataset.tab === name ? "true" : "false");
    }
    for (const panel of document.querySelectorAll(".tab-panel")) {
      panel.hidden = panel.dataset.tabPanel !== name;
    }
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
      mergeSnapshot(await request("snapshot", snapshotRequest()));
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
      showError("patch-error", messageOf(error));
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
