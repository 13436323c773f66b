// The page's behaviour: folder list, indexing actions, debounced search, cancel and opening hits.
// It reaches the back end only through the shell's page interface (invoke and listen).
"use strict";

const shell = window.folioscanShell;

const addFolderButton = document.getElementById("add-folder");
const reindexButton = document.getElementById("reindex");
const searchAllLabel = document.getElementById("search-all-label");
const searchAllBox = document.getElementById("search-all");
const folderList = document.getElementById("folder-list");
const statusText = document.getElementById("index-status-text");
const cancelButton = document.getElementById("cancel-work");
const searchInput = document.getElementById("search-input");
const exactSwitch = document.getElementById("exact-search");
const searchHint = document.getElementById("search-hint");
const results = document.getElementById("results");

const KEYWORD_HINT =
  'Separate keywords with <code>"</code>. Use <code>\\"</code> to search for a quotation mark.';
const EXACT_HINT = "Matches the text exactly, including spaces, punctuation, and line breaks.";
const NO_SHELL_MESSAGE =
  "The page interface is not available: run this page inside the folioscan application, not in a browser.";

let searchTimer = null;
let indexing = false;
let searchSeq = 0;
let searchInFlight = false;
let indexCancelReady = false;
let searchCancelReady = false;
const folderChecks = new Map();

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

function requireShell() {
  if (!shell) throw NO_SHELL_MESSAGE;
  return shell;
}

function invoke(command, args) {
  try {
    return requireShell().invoke(command, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

function setIndexStatus(message, title) {
  statusText.textContent = message || "";
  statusText.title = title !== undefined ? title : message || "";
}

function fileName(path) {
  const parts = String(path).split(/[\\/]/);
  const last = parts[parts.length - 1];
  return last === "" ? path : last;
}

function updateCancelButton() {
  const active = (indexing && indexCancelReady) || (searchInFlight && searchCancelReady);
  cancelButton.disabled = !active;
  cancelButton.classList.toggle("is-inactive", !active);
}

function syncHint() {
  if (exactSwitch.checked) {
    searchHint.innerHTML = EXACT_HINT;
  } else {
    searchHint.innerHTML = KEYWORD_HINT;
  }
}

function folderBoxes() {
  return Array.from(folderList.querySelectorAll('input[type="checkbox"]'));
}

function selectedFolders() {
  return folderBoxes()
    .filter((box) => box.checked)
    .map((box) => box.dataset.path);
}

function syncSearchAll() {
  const boxes = folderBoxes();
  if (boxes.length === 0) {
    searchAllBox.checked = false;
    searchAllBox.indeterminate = false;
    return;
  }
  const ticked = boxes.filter((box) => box.checked).length;
  searchAllBox.checked = ticked === boxes.length;
  searchAllBox.indeterminate = ticked > 0 && ticked < boxes.length;
}

function renderFolders(folders) {
  folderList.replaceChildren();
  for (const path of Array.from(folderChecks.keys())) {
    if (!folders.includes(path)) folderChecks.delete(path);
  }
  const none = folders.length === 0;
  searchAllLabel.hidden = none;
  reindexButton.disabled = indexing || none;
  addFolderButton.disabled = indexing;
  searchInput.disabled = indexing || none;
  exactSwitch.disabled = indexing;
  searchAllBox.disabled = indexing || none;

  if (none) {
    const empty = document.createElement("li");
    empty.className = "folder-empty";
    empty.textContent = "No folders yet. Add a folder to index it.";
    folderList.appendChild(empty);
    syncSearchAll();
    return;
  }

  for (const path of folders) {
    if (!folderChecks.has(path)) folderChecks.set(path, true);
    const row = document.createElement("li");
    row.className = "folder-row";

    const choice = document.createElement("label");
    choice.className = "folder-choice";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = folderChecks.get(path);
    box.disabled = indexing;
    box.dataset.path = path;
    box.addEventListener("change", () => {
      folderChecks.set(path, box.checked);
      syncSearchAll();
      scheduleSearch();
    });
    const text = document.createElement("span");
    text.className = "folder-path";
    text.textContent = path;
    choice.append(box, text);

    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "btn-remove";
    remove.textContent = "Remove";
    remove.disabled = indexing;
    remove.addEventListener("click", () => removeFolder(path));

    row.append(choice, remove);
    folderList.appendChild(row);
  }
  syncSearchAll();
}

function emptyMessage() {
  const query = searchInput.value.trim();
  if (query !== "" && selectedFolders().length === 0 && folderBoxes().length > 0) {
    return "Select a folder to search.";
  }
  if (query !== "") return "No matching documents.";
  return "Add a folder, then search by keyword.";
}

function renderResults(items) {
  results.replaceChildren();
  if (!items || items.length === 0) {
    const empty = document.createElement("p");
    empty.className = "empty-state";
    empty.textContent = emptyMessage();
    results.appendChild(empty);
    return;
  }
  for (const hit of items) {
    const card = document.createElement("div");
    card.className = "result-card";
    card.setAttribute("role", "button");
    card.tabIndex = 0;
    card.dataset.path = hit.file_path;

    const title = document.createElement("div");
    title.className = "result-title";
    title.textContent = hit.file_name;
    const folder = document.createElement("div");
    folder.className = "result-folder";
    folder.textContent = hit.parent_folder;
    const snippet = document.createElement("div");
    snippet.className = "result-snippet";
    // The back end escapes the document text; only its highlight tags are markup.
    snippet.innerHTML = hit.snippet;

    card.append(title, folder, snippet);
    results.appendChild(card);
  }
}

async function openDocument(path) {
  try {
    await invoke("open_file", { path });
  } catch (error) {
    const message = errorText(error);
    console.error("[folioscan:open]", message);
    setIndexStatus("Open failed: " + message);
  }
}

results.addEventListener("click", (event) => {
  const card = event.target.closest(".result-card");
  if (card) openDocument(card.dataset.path);
});

results.addEventListener("keydown", (event) => {
  const card = event.target.closest(".result-card");
  if (!card || event.target !== card) return;
  if (event.key === "Enter" || event.key === " ") {
    event.preventDefault();
    openDocument(card.dataset.path);
  }
});

function scheduleSearch() {
  if (searchTimer !== null) clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = null;
    runSearch();
  }, 250);
}

async function runSearch() {
  const seq = ++searchSeq;
  const exact = exactSwitch.checked;
  const query = exact ? searchInput.value : searchInput.value.trim();
  const folders = selectedFolders();

  if (query.length === 0 || folders.length === 0) {
    if (searchInFlight) invoke("cancel_work").catch((error) => console.error(error));
    searchInFlight = false;
    searchCancelReady = false;
    updateCancelButton();
    if (seq === searchSeq) renderResults([]);
    return;
  }

  searchInFlight = true;
  searchCancelReady = false;
  updateCancelButton();
  try {
    const hits = await invoke("search_documents", { query, folders, limit: 25, exact });
    if (seq === searchSeq) renderResults(hits);
  } catch (error) {
    console.error(error);
    if (seq === searchSeq) setIndexStatus("Search failed: " + errorText(error));
  } finally {
    if (seq === searchSeq) {
      searchInFlight = false;
      searchCancelReady = false;
      updateCancelButton();
    }
  }
}

function folderControls() {
  return Array.from(folderList.querySelectorAll("input, button"));
}

// A reload (for instance after the page's web process ended) must not unlock the controls while
// an indexing action still runs in the back end: the running action's busy message is kept in
// the session, and the reloaded page waits for the run's "index-complete" instead.
const RUNNING_ACTION_KEY = "folioscan-running-action";
let awaitingCompletion = null;

function rememberRunningAction(busyMessage) {
  try {
    if (busyMessage === null) {
      sessionStorage.removeItem(RUNNING_ACTION_KEY);
    } else {
      sessionStorage.setItem(RUNNING_ACTION_KEY, busyMessage);
    }
  } catch (error) {
    console.error(error);
  }
}

function runningActionBeforeReload() {
  try {
    return sessionStorage.getItem(RUNNING_ACTION_KEY);
  } catch (error) {
    return null;
  }
}

async function withIndexing(action, busyMessage, resumed) {
  if (indexing) return;
  indexing = true;
  indexCancelReady = !!resumed;
  rememberRunningAction(busyMessage);
  for (const control of [addFolderButton, reindexButton, searchInput, exactSwitch, searchAllBox]) {
    control.disabled = true;
  }
  for (const control of folderControls()) control.disabled = true;
  updateCancelButton();
  setIndexStatus(busyMessage);
  try {
    await action();
  } catch (error) {
    console.error(error);
    setIndexStatus(errorText(error));
  } finally {
    rememberRunningAction(null);
    indexing = false;
    indexCancelReady = false;
    updateCancelButton();
    addFolderButton.disabled = false;
    exactSwitch.disabled = false;
    for (const control of folderControls()) control.disabled = false;
    const hasFolders = folderBoxes().length > 0;
    reindexButton.disabled = !hasFolders;
    searchInput.disabled = !hasFolders;
    searchAllBox.disabled = !hasFolders;
  }
}

function summaryMessage(summary) {
  const head = summary.cancelled ? "Cancelled" : "Done";
  const unchanged = summary.unchanged === undefined ? 0 : summary.unchanged;
  return (
    `${head} — ${summary.indexed} indexed, ${unchanged} unchanged, ` +
    `${summary.removed} removed, ${summary.skipped} skipped (${summary.total} files scanned).`
  );
}

function applySummary(summary, message) {
  renderFolders(summary.folders || []);
  setIndexStatus(message);
}

async function addFolder(path) {
  await withIndexing(async () => {
    const summary = await invoke("add_folder", { path });
    applySummary(summary, summaryMessage(summary));
    runSearch();
  }, "Indexing…");
  if (!searchInput.disabled) searchInput.focus();
}

function removeFolder(path) {
  return withIndexing(async () => {
    const summary = await invoke("remove_folder", { path });
    folderChecks.delete(path);
    applySummary(summary, summaryMessage(summary));
    runSearch();
  }, "Removing folder…");
}

function reindexAll() {
  return withIndexing(async () => {
    const summary = await invoke("reindex_folders");
    applySummary(summary, summaryMessage(summary));
    runSearch();
  }, "Re-indexing…");
}

function refreshIndex() {
  return withIndexing(async () => {
    const summary = await invoke("reindex_folders");
    applySummary(summary, summaryMessage(summary));
  }, "Refreshing the index…");
}

// One chooser at a time: clicks while it is open are ignored.
let choosingFolder = false;

// The action that was running when the page reloaded: it ends with the run's summary.
function resumeIndexing(busyMessage) {
  return withIndexing(
    async () => {
      const summary = await new Promise((resolve) => {
        awaitingCompletion = resolve;
      });
      applySummary(summary, summaryMessage(summary));
    },
    busyMessage,
    true,
  );
}

addFolderButton.addEventListener("click", async () => {
  if (choosingFolder) return;
  choosingFolder = true;
  let path;
  try {
    path = await invoke("select_folder_dialog");
  } catch (error) {
    setIndexStatus(errorText(error));
    return;
  } finally {
    choosingFolder = false;
  }
  if (path) addFolder(path);
});

reindexButton.addEventListener("click", () => reindexAll());

searchAllBox.addEventListener("change", () => {
  for (const box of folderBoxes()) {
    box.checked = searchAllBox.checked;
    folderChecks.set(box.dataset.path, searchAllBox.checked);
  }
  searchAllBox.indeterminate = false;
  scheduleSearch();
});

cancelButton.addEventListener("click", () => {
  if (!shell) return;
  invoke("cancel_work").catch((error) => console.error(error));
  if (indexing) {
    setIndexStatus("Cancelling…");
    return;
  }
  if (searchInFlight) {
    searchSeq++;
    searchInFlight = false;
    searchCancelReady = false;
    updateCancelButton();
    setIndexStatus("Search cancelled.");
  }
});

searchInput.addEventListener("input", () => scheduleSearch());
searchInput.addEventListener("keydown", (event) => {
  // In keyword mode a line break is no part of a query; in exact mode it is.
  if (event.key === "Enter" && !exactSwitch.checked) event.preventDefault();
});
exactSwitch.addEventListener("change", () => {
  syncHint();
  scheduleSearch();
});

function listenTo(event, handler) {
  if (!shell) return;
  shell.listen(event, handler).catch((error) => console.error(error));
}

listenTo("work-started", () => {
  if (indexing) indexCancelReady = true;
  if (searchInFlight) searchCancelReady = true;
  updateCancelButton();
});

listenTo("index-complete", (event) => {
  if (!awaitingCompletion) return;
  const done = awaitingCompletion;
  awaitingCompletion = null;
  done(event.payload || {});
});

listenTo("index-progress", (event) => {
  const p = event.payload || {};
  const done = (p.indexed || 0) + (p.skipped || 0) + (p.unchanged === undefined ? 0 : p.unchanged);
  const path = p.current_path || "";
  setIndexStatus(`Indexing ${done}/${p.total} — ${fileName(path)}`, path);
});

async function loadFolders() {
  if (!shell) {
    renderFolders([]);
    setIndexStatus(NO_SHELL_MESSAGE);
    return;
  }
  try {
    const running = runningActionBeforeReload();
    const listing = await invoke("list_folders");
    renderFolders(listing.folders);
    if (running !== null) {
      resumeIndexing(running);
    } else if (listing.needs_reindex && listing.folders.length > 0) {
      refreshIndex();
    }
  } catch (error) {
    console.error(error);
    setIndexStatus("Could not load folders: " + errorText(error));
  }
}

syncHint();
updateCancelButton();
renderResults([]);
loadFolders();
