// korvane console: the page. It speaks the JSON API under /api/ and puts
// every name from the manager into the page as text (the "shown" form,
// escaped by the tool), never as HTML.
"use strict";

const PAGE = 50;
let csrf = "";
const matrix = { usersFrom: 0, targetsFrom: 0, data: null, extraTargets: [] };
// Edits of the matrix not yet applied: "shown\ttarget" -> {user, target, level (null: no right)}.
const edits = new Map();
const copies = [];
let planId = "";

const $ = (id) => document.getElementById(id);

function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

// Says the outcome of a call: the tool's message, and its hint on a failure.
function say(text, failed) {
  const message = $("message");
  message.textContent = text;
  message.className = failed ? "failure" : "";
  message.hidden = false;
}

function sayFailure(doc) {
  const error = doc.error || {};
  let text = error.message || "the request failed";
  if (error.name) text += " (" + error.name + ": " + error.meaning + ")";
  if (error.hint) text += "\n" + error.hint;
  say(text, true);
}

async function api(method, path, body) {
  const options = { method, headers: {}, credentials: "same-origin" };
  if (method !== "GET") {
    options.headers["Content-Type"] = "application/json";
    options.headers["X-CSRF-Token"] = csrf;
    options.body = JSON.stringify(body || {});
  }
  let doc;
  try {
    const response = await fetch(path, options);
    doc = await response.json();
  } catch (error) {
    doc = { ok: false, error: { message: "the console does not answer: " + error.message,
                                hint: "start korvane console again and open its URL" } };
  }
  if (!doc.ok) {
    sayFailure(doc);
    // A lost session: the page logs in again.
    if (doc.error && (doc.error.exit_code === 3 || doc.error.message === "not logged in to a manager")) {
      await refreshSession();
    }
  }
  return doc;
}

function query(params) {
  return new URLSearchParams(params).toString();
}

function show(view) {
  for (const name of ["login", "users", "matrix", "state", "servers"]) $(name + "-view").hidden = name !== view;
  for (const button of document.querySelectorAll("nav button[data-view]")) {
    button.classList.toggle("current", button.dataset.view === view);
  }
  if (view === "users") loadUsers();
  if (view === "matrix") loadMatrix();
  if (view === "servers") loadServers();
}

async function refreshSession() {
  const doc = await fetch("/api/session").then((r) => r.json());
  csrf = doc.csrf || "";
  $("views").hidden = !doc.logged_in;
  $("where").textContent = doc.logged_in ? "manager " + doc.manager : "";
  if (!doc.logged_in) {
    if (!$("login-manager").value) $("login-manager").value = doc.default_manager || "";
    show("login");
  }
  return doc;
}

// --- log in and out ---

async function logIn(event) {
  event.preventDefault();
  const password = $("login-password");
  const doc = await api("POST", "/api/login", { manager: $("login-manager").value, password: password.value });
  password.value = "";
  if (!doc.ok) return;
  $("message").hidden = true;
  await refreshSession();
  show("users");
}

async function logOut() {
  await api("POST", "/api/logout");
  say("logged out", false);
  await refreshSession();
}

// --- users ---

async function loadUsers() {
  const doc = await api("GET", "/api/users?" + query({ filter: $("users-filter").value }));
  if (!doc.ok) return;
  const body = $("users-table").tBodies[0];
  body.replaceChildren();
  for (const user of doc.users) {
    const row = element("tr");
    row.dataset.user = user.shown;
    row.append(element("td", user.shown, "name"));
    const actions = element("td");
    for (const [label, action] of [["Rename", renameUser], ["Password", passwordUser], ["Delete", deleteUser]]) {
      const button = element("button", label);
      button.type = "button";
      button.className = "user-" + label.toLowerCase();
      button.addEventListener("click", () => action(user));
      actions.append(button);
    }
    row.append(actions);
    body.append(row);
  }
}

// A password of 15 printable ASCII characters from the browser's random source.
function generatePassword() {
  const alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  const limit = 256 - (256 % alphabet.length);
  let text = "";
  while (text.length < 15) {
    for (const byte of crypto.getRandomValues(new Uint8Array(32))) {
      if (byte < limit && text.length < 15) text += alphabet[byte % alphabet.length];
    }
  }
  return text;
}

function parseRights(text) {
  const rights = [];
  for (const line of text.split("\n").map((l) => l.trim()).filter((l) => l)) {
    const [target, level] = line.split(":");
    rights.push({ target, level: Number(level) });
  }
  return rights;
}

async function addUser(event) {
  event.preventDefault();
  let password = $("add-password").value;
  const generate = $("add-generate").checked;
  if (generate) password = generatePassword();
  else if (password !== $("add-password2").value) {
    say("the two passwords differ", true);
    return;
  }
  const doc = await api("POST", "/api/users/add",
                        { name: $("add-name").value, password, rights: parseRights($("add-rights").value) });
  $("add-password").value = "";
  $("add-password2").value = "";
  if (!doc.ok) return;
  say(doc.message, false);
  const shown = $("generated");
  shown.hidden = !generate;
  shown.textContent = generate ? "The password of " + doc.shown + ", shown once: " + password : "";
  $("add-name").value = "";
  $("add-rights").value = "";
  loadUsers();
}

async function renameUser(user) {
  const newName = prompt("New name for " + user.shown);
  if (!newName) return;
  const doc = await api("POST", "/api/users/rename", { name: user.shown, new_name: newName });
  if (doc.ok) say(doc.message, false);
  loadUsers();
}

async function passwordUser(user) {
  const password = prompt("New password for " + user.shown);
  if (!password) return;
  const doc = await api("POST", "/api/users/passwd", { name: user.shown, password });
  if (doc.ok) say(doc.message, false);
}

// Deleting asks first, naming the user and its rights.
async function deleteUser(user) {
  const rights = await api("GET", "/api/rights?" + query({ name: user.shown }));
  if (!rights.ok) return;
  $("confirm-text").textContent = "Delete user " + user.shown + " and its " + rights.rights.length + " rights?";
  $("confirm-detail").textContent = rights.rights.map((r) => r.target + ":" + r.level).join("\n") || "(no rights)";
  const dialog = $("confirm");
  const answer = await new Promise((resolve) => {
    $("confirm-yes").onclick = () => resolve(true);
    $("confirm-no").onclick = () => resolve(false);
    dialog.showModal();
  });
  dialog.close();
  if (!answer) return;
  const doc = await api("POST", "/api/users/delete", { name: user.shown });
  if (doc.ok) say(doc.message, false);
  loadUsers();
}

// --- the matrix ---

async function loadMatrix() {
  const doc = await api("GET", "/api/matrix?" + query({
    users_from: matrix.usersFrom, users_count: PAGE, targets_from: matrix.targetsFrom, targets_count: PAGE,
    user_filter: $("matrix-user-filter").value, target_filter: $("matrix-target-filter").value }));
  if (!doc.ok) return;
  matrix.data = doc;
  drawMatrix();
}

function cellKey(user, target) {
  return user + "\t" + target;
}

function drawMatrix() {
  const doc = matrix.data;
  const targets = doc.targets.map((t) => t.target);
  const labels = new Map(doc.targets.map((t) => [t.target, t.label_shown || ""]));
  for (const extra of matrix.extraTargets) if (!targets.includes(extra)) targets.push(extra);
  const head = element("tr");
  head.append(element("th", "user", "name"));
  for (const target of targets) {
    const label = labels.get(target);
    const th = element("th", label ? target + " " + label : target, "target");
    th.title = label ? target + ": " + label : target;
    head.append(th);
  }
  $("matrix-table").tHead.replaceChildren(head);
  const body = $("matrix-table").tBodies[0];
  body.replaceChildren();
  for (const row of doc.rows) {
    const line = element("tr");
    line.dataset.user = row.shown;
    line.append(element("td", row.shown, "name"));
    targets.forEach((target, index) => {
      const held = index < row.cells.length ? row.cells[index] : null;
      const cell = element("td", undefined, "cell");
      const input = element("input");
      input.dataset.user = row.shown;
      input.dataset.target = target;
      input.maxLength = 1;
      input.setAttribute("aria-label", row.shown + " " + target);
      const edit = edits.get(cellKey(row.shown, target));
      const level = edit ? edit.level : held;
      input.value = level === null ? "" : String(level);
      cell.classList.toggle("edited", !!edit);
      input.addEventListener("change", () => editCell(input, held, cell));
      cell.append(input);
      line.append(cell);
    });
    body.append(line);
  }
  const last = Math.min(doc.users_from + doc.rows.length, doc.users_total);
  $("matrix-place").textContent = "users " + (doc.rows.length ? doc.users_from + 1 : 0) + "-" + last + " of " +
    doc.users_total + ", targets " + (doc.targets.length ? doc.targets_from + 1 : 0) + "-" +
    (doc.targets_from + doc.targets.length) + " of " + doc.targets_total;
  for (const id of ["copy-from", "copy-to"]) {
    const select = $(id);
    select.replaceChildren(...doc.rows.map((row) => {
      const option = element("option", row.shown);
      option.value = row.shown;
      return option;
    }));
  }
  countEdits();
}

function editCell(input, held, cell) {
  const text = input.value.trim();
  if (text !== "" && !["0", "1", "2"].includes(text)) {
    say("a level is 0, 1 or 2; empty for no right", true);
    input.value = held === null ? "" : String(held);
    return;
  }
  const level = text === "" ? null : Number(text);
  const key = cellKey(input.dataset.user, input.dataset.target);
  if (level === held) edits.delete(key);
  else edits.set(key, { user: input.dataset.user, target: input.dataset.target, level });
  cell.classList.toggle("edited", edits.has(key));
  countEdits();
}

function countEdits() {
  const n = edits.size + copies.length;
  $("edit-count").textContent = n ? n + " edits not yet applied" : "";
}

async function showPlan() {
  const doc = await api("POST", "/api/plan", { edits: [...edits.values()], copies });
  $("applied").hidden = true;
  if (!doc.ok) return;
  planId = doc.plan.id;
  $("plan-lines").textContent = doc.plan.changes.map((c) => c.line).join("\n");
  $("plan-summary").textContent = doc.plan.summary;
  $("apply-button").disabled = doc.plan.changes.length === 0;
  $("plan").hidden = false;
}

async function applyPlan() {
  $("apply-button").disabled = true;
  const doc = await api("POST", "/api/apply", { plan: planId });
  $("plan").hidden = true;
  if (!doc.results) return;
  $("apply-lines").textContent = doc.results.map((r) => (r.result.ok ? "done: " : "failed: ") + r.line +
    (r.result.ok ? "" : " (" + r.result.error.message + ")")).join("\n");
  const s = doc.summary;
  $("apply-summary").textContent = s.succeeded + " of " + s.changes + " changes applied, " + s.failed +
    " failed, " + s.not_run + " not run";
  $("applied").hidden = false;
  if (doc.ok) {
    edits.clear();
    copies.length = 0;
    matrix.extraTargets = [];
    say("applied", false);
  }
  loadMatrix();
}

function discardEdits() {
  edits.clear();
  copies.length = 0;
  matrix.extraTargets = [];
  $("plan").hidden = true;
  drawMatrix();
}

function copyRow() {
  const from = $("copy-from").value;
  const to = $("copy-to").value;
  if (!from || !to || from === to) return;
  copies.push({ from, to });
  say("the row of " + from + " is copied to " + to + " in the plan", false);
  countEdits();
}

function addTarget() {
  const target = $("new-target").value.trim().toLowerCase();
  if (!/^[0-9a-f]{16}$/.test(target)) {
    say("a target is 16 hexadecimal digits", true);
    return;
  }
  matrix.extraTargets.push(target);
  $("new-target").value = "";
  drawMatrix();
}

function page(which, step) {
  const doc = matrix.data;
  if (!doc) return;
  if (which === "rows") {
    matrix.usersFrom = Math.max(0, Math.min(matrix.usersFrom + step, Math.max(0, doc.users_total - 1)));
  } else {
    matrix.targetsFrom = Math.max(0, Math.min(matrix.targetsFrom + step, Math.max(0, doc.targets_total - 1)));
  }
  loadMatrix();
}

// --- state files ---

let statePlanId = "";

async function showStatePlan() {
  $("state-applied").hidden = true;
  const doc = await api("POST", "/api/state/plan", { text: $("state-text").value, format: $("state-format").value,
                                                      prune: $("state-prune").checked });
  $("state-plan").hidden = !doc.ok;
  if (!doc.ok) return;
  statePlanId = doc.plan.id;
  $("state-plan-text").textContent = doc.plan.text;
  // A password for each new user: typed, or generated and shown once after the apply.
  const passwords = $("state-passwords");
  passwords.replaceChildren(...doc.plan.passwords_needed.map((user) => {
    const label = element("label", "Password of " + user + " ");
    const input = element("input");
    input.type = "password";
    input.autocomplete = "new-password";
    input.dataset.user = user;
    input.placeholder = "empty: generate one";
    label.append(input);
    return label;
  }));
  $("state-apply-button").disabled = doc.plan.changes.length === 0;
}

async function applyStatePlan() {
  $("state-apply-button").disabled = true;
  const passwords = {};
  const generated = [];
  for (const input of $("state-passwords").querySelectorAll("input")) {
    let password = input.value;
    if (!password) {
      password = generatePassword();
      generated.push(input.dataset.user + "\t" + password);
    }
    passwords[input.dataset.user] = password;
    input.value = "";
  }
  $("state-plan").hidden = true;
  const doc = await streamApply({ plan: statePlanId, passwords });
  if (!doc.ok && doc.error) sayFailure(doc);
  if (!doc.results) return;
  $("state-apply-lines").textContent = doc.results.map((r) => (r.result.ok ? "done: " : "failed: ") + r.line +
    (r.result.ok ? "" : " (" + r.result.error.message + ")")).join("\n");
  const s = doc.summary;
  $("state-apply-summary").textContent = s.applied + " applied, " + s.failed + " failed, " + s.not_run + " not run" +
    (s.stopped ? "; stopped from the page" : "");
  const shown = $("state-generated");
  shown.hidden = generated.length === 0;
  shown.textContent = generated.length ? "Generated passwords, shown once:\n" + generated.join("\n") : "";
  $("state-applied").hidden = false;
  if (doc.ok) say("the state is applied", false);
}

// The apply as a stream of server-sent events: each change shown as it is
// made; the summary (or the failure) is the answer.
async function streamApply(body) {
  const lines = $("state-progress-lines");
  lines.textContent = "";
  $("state-progress").hidden = false;
  $("state-stop-button").disabled = false;
  let answer = { ok: false, error: { message: "the apply's stream ended without its summary" } };
  try {
    const response = await fetch("/api/state/apply?stream=1", {
      method: "POST", credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf }, body: JSON.stringify(body) });
    if (!response.headers.get("Content-Type").startsWith("text/event-stream")) {
      answer = await response.json();
    } else {
      const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += value;
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const event = /^event: (.*)$/m.exec(block)[1];
          const data = JSON.parse(/^data: (.*)$/m.exec(block)[1]);
          if (event === "change") {
            lines.textContent += (data.result.ok ? "done: " : "failed: ") + data.line + "\n";
          } else {
            answer = data;
          }
        }
      }
    }
  } catch (error) {
    answer = { ok: false, error: { message: "the apply's stream broke: " + error.message } };
  }
  $("state-progress").hidden = true;
  return answer;
}

async function stopApply() {
  $("state-stop-button").disabled = true;
  await api("POST", "/api/apply/stop");
}

function loadStateFile() {
  const file = $("state-file").files[0];
  if (!file) return;
  if (file.name.endsWith(".json")) $("state-format").value = "json";
  file.text().then((text) => { $("state-text").value = text; });
}

// --- servers and versions ---

async function loadServers() {
  const doc = await api("GET", "/api/servers");
  if (doc.ok) {
    $("servers-table").tBodies[0].replaceChildren(...doc.servers.map((server) => {
      const row = element("tr");
      row.append(element("td", server.shown, "name"), element("td", String(server.value1)),
                 element("td", String(server.value2)));
      return row;
    }));
  }
  const version = await api("GET", "/api/version");
  if (version.ok) {
    $("versions").textContent = Object.entries(version).filter(([k]) => !["ok", "command"].includes(k))
      .map(([k, v]) => k + ": " + (typeof v === "object" ? JSON.stringify(v) : v)).join("\n");
  }
}

// --- the tabs, for the log-out when the last one closes ---

function tellTab(open) {
  fetch("/api/tab", { method: "POST", keepalive: true, credentials: "same-origin",
                      headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
                      body: JSON.stringify({ open }) }).catch(() => {});
}

let filterTimer = 0;
function later(action) {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(action, 250);
}

async function start() {
  $("login-form").addEventListener("submit", logIn);
  $("logout").addEventListener("click", logOut);
  for (const button of document.querySelectorAll("nav button[data-view]")) {
    button.addEventListener("click", () => show(button.dataset.view));
  }
  $("add-form").addEventListener("submit", addUser);
  $("users-filter").addEventListener("input", () => later(loadUsers));
  $("matrix-user-filter").addEventListener("input", () => later(() => { matrix.usersFrom = 0; loadMatrix(); }));
  $("matrix-target-filter").addEventListener("input", () => later(() => { matrix.targetsFrom = 0; loadMatrix(); }));
  $("matrix-rows-prev").addEventListener("click", () => page("rows", -PAGE));
  $("matrix-rows-next").addEventListener("click", () => page("rows", PAGE));
  $("matrix-cols-prev").addEventListener("click", () => page("cols", -PAGE));
  $("matrix-cols-next").addEventListener("click", () => page("cols", PAGE));
  $("plan-button").addEventListener("click", showPlan);
  $("apply-button").addEventListener("click", applyPlan);
  $("discard-button").addEventListener("click", discardEdits);
  $("copy-button").addEventListener("click", copyRow);
  $("new-target-button").addEventListener("click", addTarget);
  $("state-plan-button").addEventListener("click", showStatePlan);
  $("state-apply-button").addEventListener("click", applyStatePlan);
  $("state-file").addEventListener("change", loadStateFile);
  $("state-stop-button").addEventListener("click", stopApply);
  const doc = await refreshSession();
  tellTab(true);
  window.addEventListener("pagehide", () => tellTab(false));
  if (doc.logged_in) show("users");
}

start();
