// The page: collects the dropped or picked files, converts them on a pool of
// workers (worker.js), shows each one's result and reason, and offers each
// EPS file and one zip of them all.
"use strict";

const IMAGE_EXTENSIONS = [".pix", ".tga", ".bpx"];
const WORKERS = Math.max(1, Math.min(navigator.hardwareConcurrency || 2, 8));

const page = {
  // {path, output, result, reason, parts or blob, size, storedOtherwise,
  // milliseconds, readMilliseconds, roomAhead}: the worker's figures
  results: [],
  urls: [],  // the addresses made for downloads
  held: 0,   // bytes of EPS files the page holds as parts, not Blobs
  // The EPS files come back as their parts (the bytes in order, in a few
  // buffers), handed over without a copy, while
  // the page holds less than this of them; past it, as Blobs, which the
  // browser may keep on disk.
  holdLimit: 512 * 1024 * 1024,
  running: false,
};
window.tavrelPage = page;

// The buffers a result's parts lie in, and their size.
function buffersOf(parts) {
  return [...new Set(parts.map((part) => part.buffer))];
}
function heldBy(buffers) {
  return buffers.reduce((sum, buffer) => sum + buffer.byteLength, 0);
}

// A result's EPS file as a Blob, made when it is first asked for (its parts
// then let go).
function epsBlob(result) {
  if (!result.blob && result.parts) {
    result.blob = new Blob(result.parts, { type: "application/postscript" });
    page.held -= heldBy(buffersOf(result.parts));
    result.parts = null;
  }
  return result.blob;
}

// The workers, started with the page and kept from one batch to the next,
// so that a conversion finds its module compiled and its memory grown and
// touched. When a batch starts, the last batch's EPS files that the page
// held as bytes go back to the workers, the largest a worker, as the room
// for their next outputs (a large image's 100 MB touched for the first time
// costs more than its conversion). The memory a module has grown to stays
// with it, so after a batch a worker holding more than KEEP_MEMORY (a large
// image) is replaced by a new one, and after IDLE_TIME without a batch every
// worker holding more than IDLE_MEMORY is, and the spares let go.
const KEEP_MEMORY = 256 * 1024 * 1024;
const IDLE_MEMORY = 64 * 1024 * 1024;
const IDLE_TIME = 60 * 1000;  // milliseconds
const SPARE_SMALLEST = 1024 * 1024;
const pool = { workers: [], memory: [], stopped: [], borrowers: [], idleTimer: 0 };
// Between batches a worker that stops (its script not loaded, say) is marked,
// and replaced before it is given a file; the workers it made rooms for
// make their own.
function idle(i) {
  const worker = pool.workers[i];
  worker.onmessage = null;
  worker.onerror = (event) => {
    event.preventDefault();
    pool.stopped[i] = true;
    for (const borrower of pool.borrowers[i]) pool.workers[borrower].postMessage({ roomPort: null });
    pool.borrowers[i] = [];
  };
}
function startWorker(i) {
  if (pool.workers[i]) pool.workers[i].terminate();
  pool.workers[i] = new Worker("worker.js");
  pool.memory[i] = 0;
  pool.stopped[i] = false;
  pool.borrowers[i] = [];
  idle(i);
  return pool.workers[i];
}
function startPool() {
  for (let i = 0; i < WORKERS; i++) startWorker(i);
}
function trimPool(limit) {
  for (let i = 0; i < WORKERS; i++) {
    if (pool.memory[i] > limit) startWorker(i);
    else if (limit === IDLE_MEMORY) pool.workers[i].postMessage({ spare: null });
  }
}
function poolIdle() {
  endRoomLoans();
  trimPool(KEEP_MEMORY);
  pool.idleTimer = setTimeout(() => trimPool(IDLE_MEMORY), IDLE_TIME);
}
// The held EPS files of results let go, the largest to the first workers
// (a batch's first files go to them).
function giveSpares(results) {
  clearTimeout(pool.idleTimer);
  const rooms = results.filter((r) => r.parts).map((r) => buffersOf(r.parts))
    .map((buffers) => ({ buffers, size: heldBy(buffers) }))
    .filter((room) => room.size >= SPARE_SMALLEST)
    .sort((a, b) => b.size - a.size);
  for (let i = 0; i < Math.min(WORKERS, rooms.length); i++) {
    if (pool.memory[i] + rooms[i].size > KEEP_MEMORY) continue;
    pool.memory[i] += rooms[i].size;
    pool.workers[i].postMessage({ spare: rooms[i].buffers }, rooms[i].buffers);
  }
}

// A batch of fewer files than workers leaves some idle: they make the rooms
// of the others' large EPS files while those read their input (worker.js),
// each lent to one of them by a port between the two, a room's parts made
// by all of its makers at once. They are running already, where a room
// maker of a worker's own takes a thread's start.
const ROOM_AHEAD_INPUT = 1024 * 1024;  // worker.js's: inputs from this size
function lendRoomMakers(jobs) {
  const converting = Math.min(WORKERS, jobs.length);
  const borrowers = [];
  const makers = [];
  // One stopped is replaced, with a room maker of its own.
  for (let i = 0; i < converting; i++) if (!pool.stopped[i]) borrowers.push(i);
  for (let i = converting; i < WORKERS; i++) if (!pool.stopped[i]) makers.push(i);
  // Sizes asked last: a File may have to ask the system for its size.
  if (makers.length === 0 || borrowers.length === 0 ||
      !jobs.some((job) => job.file.size >= ROOM_AHEAD_INPUT)) return;
  makers.forEach((maker, k) => {
    const borrower = borrowers[k % borrowers.length];
    const channel = new MessageChannel();
    pool.workers[maker].postMessage({ roomPort: channel.port1, role: "make" }, [channel.port1]);
    pool.workers[borrower].postMessage({ roomPort: channel.port2, role: "ask" },
      [channel.port2]);
    pool.borrowers[maker].push(borrower);
  });
}
function endRoomLoans() {
  for (let i = 0; i < WORKERS; i++) {
    if (pool.borrowers[i].length === 0) continue;
    pool.workers[i].postMessage({ roomPort: null });
    for (const borrower of pool.borrowers[i]) pool.workers[borrower].postMessage({ roomPort: null });
    pool.borrowers[i] = [];
  }
}

// tavrel-batch's rules: the last extension of the last component, any case.
function lastExtension(path) {
  const dot = path.lastIndexOf(".");
  return dot < path.lastIndexOf("/") + 1 ? -1 : dot;
}
function isImageName(path) {
  const dot = lastExtension(path);
  return dot >= 0 && IMAGE_EXTENSIONS.includes(path.slice(dot).toLowerCase());
}
function outputName(path) {
  return path.slice(0, lastExtension(path)) + ".eps";
}

// The options form, drawn from TAVREL_OPTIONS.
function drawOptions() {
  const form = document.getElementById("options");
  for (const option of TAVREL_OPTIONS) {
    const row = document.createElement("label");
    const input = document.createElement(option.kind === "choice" ? "select" : "input");
    input.id = `option-${option.name}`;
    if (option.kind === "choice") {
      for (const [value, label] of option.choices) input.add(new Option(label, value));
    } else {
      input.type = option.kind === "check" ? "checkbox" : "text";
    }
    if (option.placeholder) input.placeholder = option.placeholder;
    const text = document.createElement("span");
    text.textContent = ` ${option.label} `;
    const help = document.createElement("span");
    help.className = "help";
    help.textContent = option.help || "";
    if (option.kind === "check") row.append(input, text, help);
    else row.append(text, input, " ", help);
    form.append(row);
  }
  form.addEventListener("submit", (event) => event.preventDefault());
}

// The options' values, or the reason one cannot be used.
function readOptions() {
  const values = {};
  for (const option of TAVREL_OPTIONS) {
    const input = document.getElementById(`option-${option.name}`);
    if (option.kind === "check") {
      values[option.name] = input.checked ? "1" : "0";
      continue;
    }
    if (option.kind === "choice") {
      values[option.name] = input.value;
      continue;
    }
    const text = input.value.trim();
    const problem = option.check ? option.check(text) : "";
    if (problem) return { problem };
    values[option.name] = text;
  }
  return { values };
}

// Every file under a dropped entry, with its path below what was dropped.
async function entriesBelow(entry, found) {
  if (entry.isFile) {
    const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
    found.push({ file, path: entry.fullPath.replace(/^\/+/, ""), inFolder: true });
    return;
  }
  const reader = entry.createReader();
  for (;;) {
    const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
    if (batch.length === 0) return;
    for (const child of batch) await entriesBelow(child, found);
  }
}

async function droppedFiles(transfer) {
  const found = [];
  const entries = [...transfer.items].map((item) => item.webkitGetAsEntry && item.webkitGetAsEntry());
  if (entries.every((entry) => entry)) {
    for (const entry of entries) {
      if (entry.isFile) {
        const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
        found.push({ file, path: file.name, inFolder: false });
      } else {
        await entriesBelow(entry, found);
      }
    }
    return found;
  }
  return [...transfer.files].map((file) => ({ file, path: file.name, inFolder: false }));
}

function pickedFiles(input) {
  return [...input.files].map((file) => {
    const inFolder = Boolean(file.webkitRelativePath);
    return { file, path: inFolder ? file.webkitRelativePath : file.name, inFolder };
  });
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

const SIZES = new Intl.NumberFormat();  // one formatter: each toLocaleString makes one

function resultRow(result) {
  const row = document.createElement("tr");
  row.dataset.path = result.path;
  cell(row, result.path, "file");
  cell(row, result.result, result.result);
  cell(row, result.reason);
  const link = cell(row, "");
  if (result.result === "converted") {
    const a = document.createElement("a");
    const name = result.output.split("/").pop();
    a.download = name;
    a.href = "#";
    a.textContent = `${name} (${SIZES.format(result.size)} bytes)`;
    // The file's Blob and address made when it is first asked for, not for
    // every row.
    a.addEventListener("click", () => {
      if (a.getAttribute("href") !== "#") return;
      a.href = URL.createObjectURL(epsBlob(result));
      page.urls.push(a.href);
    });
    link.append(a);
  }
  return row;
}

// Results and the count are drawn at most five times a second, however many
// arrive: each drawing lays the table out again, and a folder of small images
// would otherwise keep the page's thread from the workers' answers.
const DRAW_INTERVAL = 200;  // milliseconds
const pending = { results: [], done: 0, total: 0, timer: 0 };
function draw() {
  pending.timer = 0;
  const rows = document.createDocumentFragment();
  for (const result of pending.results) rows.append(resultRow(result));
  document.querySelector("#results tbody").append(rows);
  pending.results = [];
  showProgress(pending.done, pending.total);
}
function report(result, done, total) {
  if (result) pending.results.push(result);
  pending.done = done;
  pending.total = total;
  if (!pending.timer) pending.timer = setTimeout(draw, DRAW_INTERVAL);
}
function drawNow() {
  if (pending.timer) clearTimeout(pending.timer);
  draw();
}

function showProgress(done, total) {
  const progress = document.getElementById("progress");
  progress.max = Math.max(total, 1);
  progress.value = done;
  document.getElementById("count").textContent =
    total === 0 ? "No TGA images there." : `${done} of ${total} images`;
}

function showSummary(seconds) {
  const counts = { converted: 0, refused: 0, failed: 0 };
  let storedOtherwise = 0;
  for (const result of page.results) {
    counts[result.result] += 1;
    if (result.storedOtherwise) storedOtherwise += 1;
  }
  let text = `${counts.converted} converted, ${counts.refused} refused, ${counts.failed} failed` +
    ` in ${seconds.toFixed(2)} s.`;
  if (storedOtherwise > 0) {
    text += ` ${storedOtherwise} stored top row first or right to left, painted in stored ` +
      "order (upside down or mirrored); \"Paint images as they are meant\" paints them as " +
      "they are meant.";
  }
  document.getElementById("summary").textContent = text;
}

// Converts the files, WORKERS at a time, in the order they came; started is
// when they were dropped or picked.
async function convertAll(items, started) {
  const summary = document.getElementById("summary");
  if (page.running) {
    summary.textContent = "Still converting: give the files again once it is done.";
    return;
  }
  const { values, problem } = readOptions();
  if (problem) {
    summary.textContent = problem;
    summary.className = "invalid";
    return;
  }
  summary.className = "";
  summary.textContent = "";
  page.running = true;
  document.body.dataset.state = "converting";
  document.getElementById("download-all").disabled = true;
  document.querySelector("#results tbody").replaceChildren();
  for (const url of page.urls) URL.revokeObjectURL(url);  // the last run's files let go
  page.urls = [];
  giveSpares(page.results);
  page.results = [];
  page.held = 0;
  // Outside a folder a name must be an image's; inside one, others are passed by.
  let jobs = [];
  for (const item of items.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))) {
    if (isImageName(item.path)) jobs.push(item);
    else if (!item.inFolder) {
      const result = { path: item.path, result: "refused", reason: "not a .pix, .tga or .bpx name" };
      page.results.push(result);
      report(result, 0, 0);
    }
  }
  // Inputs that would give one output are refused, all of them, as tavrel-batch does.
  const byOutput = new Map();
  for (const job of jobs) {
    const users = byOutput.get(outputName(job.path)) || [];
    users.push(job);
    byOutput.set(outputName(job.path), users);
  }
  for (const [output, users] of byOutput) {
    if (users.length < 2) continue;
    for (const job of users) {
      const other = users[0] === job ? users[1] : users[0];
      const result = { path: job.path, result: "refused",
        reason: `gives the same output as ${other.path} (${output}): neither is converted` };
      page.results.push(result);
      report(result, 0, 0);
    }
  }
  jobs = jobs.filter((job) => byOutput.get(outputName(job.path)).length === 1);
  lendRoomMakers(jobs);
  let done = 0;
  report(null, done, jobs.length);
  let next = 0;
  const finish = (job, answer) => {
    const result = {
      path: job.path, output: outputName(job.path), result: answer.result,
      reason: answer.reason, storedOtherwise: answer.storedOtherwise,
      milliseconds: answer.milliseconds, readMilliseconds: answer.readMilliseconds,
      roomAhead: answer.roomAhead || 0,
      parts: answer.parts || null, blob: answer.blob || null, size: answer.size || 0,
    };
    if (result.parts) page.held += heldBy(buffersOf(result.parts));
    page.results.push(result);
    report(result, ++done, jobs.length);
  };
  // A worker takes the next file once it has answered; one that breaks (its
  // module out of order, say) fails its file and is replaced.
  const run = (i) => new Promise((resolve) => {
    let worker = pool.stopped[i] ? startWorker(i) : pool.workers[i];
    const give = () => {
      if (next >= jobs.length) {
        idle(i);
        resolve();
        return;
      }
      const job = jobs[next++];
      worker.onmessage = (event) => {
        pool.memory[i] = event.data.memory || 0;
        finish(job, event.data);
        if (event.data.broken) worker = startWorker(i);
        give();
      };
      worker.onerror = (event) => {
        event.preventDefault();
        finish(job, { result: "failed", reason: String(event.message || "the worker stopped") });
        worker = startWorker(i);
        give();
      };
      worker.postMessage({ file: job.file, inputName: job.path, outputName: outputName(job.path),
        options: values, asBlob: page.held >= page.holdLimit });
    };
    give();
  });
  const runs = [];
  for (let i = 0; i < Math.min(WORKERS, jobs.length); i++) runs.push(run(i));
  await Promise.all(runs);
  // The table once more, in the files' order.
  page.results.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  drawNow();
  document.querySelector("#results tbody").replaceChildren(...page.results.map(resultRow));
  page.seconds = (performance.now() - started) / 1000;
  showSummary(page.seconds);
  document.getElementById("download-all").disabled =
    !page.results.some((r) => r.result === "converted");
  page.running = false;
  document.body.dataset.state = "done";
  poolIdle();
}

function downloadAll() {
  const button = document.getElementById("download-all");
  button.disabled = true;
  // The parts held are copied to the zip's worker, the Blobs passed by handle.
  const files = page.results.filter((r) => r.result === "converted")
    .map((r) => ({ path: r.output, parts: r.parts, blob: r.blob }));
  const zipper = new Worker("zip_worker.js");
  zipper.onmessage = (event) => {
    zipper.terminate();
    button.disabled = false;
    if (event.data.error) {
      document.getElementById("summary").textContent = `The zip failed: ${event.data.error}`;
      return;
    }
    page.zip = event.data.zip;
    const a = document.createElement("a");
    a.href = URL.createObjectURL(event.data.zip);
    page.urls.push(a.href);
    a.download = "tavrel-eps.zip";
    document.body.append(a);
    a.click();
    a.remove();
    document.body.dataset.zip = "ready";
  };
  document.body.dataset.zip = "making";
  zipper.postMessage({ files });
}

function start() {
  drawOptions();
  startPool();
  const drop = document.getElementById("drop");
  drop.addEventListener("dragover", (event) => {
    event.preventDefault();
    drop.classList.add("over");
  });
  drop.addEventListener("dragleave", () => drop.classList.remove("over"));
  drop.addEventListener("drop", async (event) => {
    event.preventDefault();
    drop.classList.remove("over");
    const started = performance.now();
    convertAll(await droppedFiles(event.dataTransfer), started);
  });
  for (const id of ["pick-files", "pick-folder"]) {
    const input = document.getElementById(id);
    input.addEventListener("change", () => {
      const started = performance.now();
      const items = pickedFiles(input);
      input.value = "";
      convertAll(items, started);
    });
  }
  document.getElementById("download-all").addEventListener("click", downloadAll);
  if ("serviceWorker" in navigator && window.isSecureContext) {
    navigator.serviceWorker.register("offline.js").catch(() => {});
  }
  document.body.dataset.state = "idle";
}

start();
