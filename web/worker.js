// A conversion worker: the WebAssembly converter (tavrel.js, tavrel.wasm),
// one file at a time, kept by the page from one batch to the next. A job:
// {file, inputName, outputName, options, asBlob}; the answer: {result,
// reason, storedOtherwise, parts or blob, size, readMilliseconds,
// milliseconds, roomAhead, memory}: the EPS file's bytes as a list of parts
// (Uint8Arrays whose buffers are handed over, not copied) or, when the page
// asks, a Blob of them; broken when the module cannot be trusted with
// another file; the time reading and then converting; the size of the
// output's room made while reading (0 for none); memory, what the module's
// memory has grown to with the spare. {spare: [ArrayBuffer]} hands back the
// buffers of an EPS file the page has let go, for the next output's room;
// {spare: null} lets go of it. {roomPort, role} lends a port between two
// workers for the batch, to make rooms on (below); {roomPort: null} ends it.
importScripts("tavrel.js");

const RESULTS = ["converted", "refused", "failed"];
const ready = createTavrel();
let applied = "";
let spare = null;

// A string in the module's memory, for as long as the call that takes it.
function withString(module, text, use) {
  const size = module.lengthBytesUTF8(text) + 1;
  const pointer = module._malloc(size);
  module.stringToUTF8(text, pointer, size);
  try {
    return use(pointer);
  } finally {
    module._free(pointer);
  }
}

// Bytes in the module's memory, for as long as the call that takes them.
function withBytes(module, bytes, use) {
  const pointer = module._malloc(bytes.length);
  if (pointer === 0) throw new Error("no memory for the bytes");
  module.HEAPU8.set(bytes, pointer);
  try {
    return use(pointer);
  } finally {
    module._free(pointer);
  }
}

function applyOptions(module, options) {
  const text = JSON.stringify(options);
  if (text === applied) return;
  for (const [name, value] of Object.entries(options)) {
    const known = withString(module, name, (namePointer) =>
      withString(module, value, (valuePointer) =>
        module._tavrel_web_option(namePointer, valuePointer)));
    if (!known) throw new Error(`the option ${name} cannot be "${value}"`);
  }
  applied = text;
}

// The file's bytes, in pieces read a few at a time: each read is a round
// trip to the browser's file store, and one read at a time leaves the store
// waiting on the copies. The conversion reads them where they are (the
// module's tavrelInput), so they never grow the module's memory. While they
// are read, `meanwhile(done)` runs; done() tells when the reads have ended.
const READ_PIECE = 8 * 1024 * 1024;
const READS_AT_ONCE = 4;
async function readPieces(file, meanwhile) {
  const pieces = [];
  let next = 0;
  const lane = async () => {
    while (next < file.size) {
      const start = next;
      const end = Math.min(file.size, start + READ_PIECE);
      next = end;
      const piece = new Uint8Array(await file.slice(start, end).arrayBuffer().catch((error) => {
        next = file.size;  // the other reads stop too
        throw error;
      }));
      if (piece.length !== end - start) throw new Error("the file changed while it was read");
      pieces[start / READ_PIECE] = piece;
    }
  };
  // Started first, so that its own reads go ahead of the pieces'. Both end
  // before the job goes on; what runs meanwhile may fail without failing
  // the reads.
  let reading = true;
  const aside = meanwhile(() => !reading);
  const lanes = [];
  for (let i = 0; i < READS_AT_ONCE; i++) lanes.push(lane());
  const read = Promise.all(lanes).finally(() => { reading = false; });
  const [reads] = await Promise.allSettled([read, aside]);
  if (reads.status === "rejected") throw reads.reason;
  return { pieces, pieceSize: READ_PIECE };
}
// The output's room, made while the input is read: memory touched for the
// first time costs more than the conversion writing it, and reading the
// input keeps this thread busy, so the room is made and touched on other
// threads. Its size comes from the header, read first on its own: the room
// the conversion reserves, so it takes this one. The conversion waits for
// the room, which comes no later than its own first touch of fresh memory
// would end. Nothing is made for small files, the compact forms (they write
// a fraction of the room), rooms far larger than the input, nor when the
// spare fits. A room is a list of ArrayBuffers, the output's parts in order.
const HEADER_SIZE = 18;
const ROOM_AHEAD_INPUT = 1024 * 1024;  // inputs from this size
// Rooms of at most this many times the input: a stored byte becomes at
// most six hex digits and its share of the line ends (in all but the
// narrowest images); only run-length data may claim more rows than its
// bytes hold, which a broken file's header may do by the gigabyte.
const ROOM_AHEAD_RATIO = 7;
// A room is split among at most ROOM_MAKERS makers in parts of at least
// ROOM_PART, each a whole number of ROOM_PART_UNIT: more threads touching
// memory at once slow the reads more than they speed the room.
const ROOM_MAKERS = 2;
const ROOM_PART = 8 * 1024 * 1024;
const ROOM_PART_UNIT = 64 * 1024;

function roomSize(room) {
  return room ? room.reduce((sum, buffer) => sum + buffer.byteLength, 0) : 0;
}

function fits(room, size) {  // as the module takes a spare (web_output_room)
  const held = roomSize(room);
  return room !== null && held >= size && held / 2 <= size;
}

// Where the rooms come from: workers of the page's pool left idle by the
// batch, each touching a part at once (the page lends their ports,
// {roomPort, role: "ask"}; they are running already, where a thread's start
// costs as much as the touching), else a room maker of this worker's own
// (room_worker.js, started with the first file that needs one). A part
// asked for comes as an ArrayBuffer, or null: its maker stopped (its script
// not loaded, say; started again with the next file) or was let go. The
// room maker's error is handled here, never passed on to the page as this
// worker's.
let roomPorts = [];
let roomMaker = null;

function answerPart(source, part) {
  const answer = source.answer;
  source.answer = null;
  if (answer) answer(part);
}

function startRoomMaker() {
  const maker = new Worker("room_worker.js");
  maker.onmessage = (event) => answerPart(maker, event.data);
  maker.onerror = (event) => {
    event.preventDefault();
    if (roomMaker === maker) roomMaker = null;
    answerPart(maker, null);
  };
  roomMaker = maker;
}

function endRoomMaker() {
  if (!roomMaker) return;
  roomMaker.terminate();
  answerPart(roomMaker, null);
  roomMaker = null;
}

function askPart(source, size) {
  return new Promise((resolve) => {
    source.answer = resolve;
    source.postMessage(size);
  });
}

// The room of `size` bytes, in parts made at once, or null. A lent worker
// not making a part warms the module up (warmUp) the first time.
async function madeRoom(size, options) {
  const sources = roomPorts.length > 0 ? roomPorts : roomMaker ? [roomMaker] : [];
  const count = Math.min(ROOM_MAKERS, sources.length, Math.ceil(size / ROOM_PART));
  if (count === 0) return null;
  if (!warmAsked && roomPorts.length > count) {
    warmAsked = true;
    roomPorts[count].postMessage({ warmUp: options });
  }
  const part = Math.ceil(size / count / ROOM_PART_UNIT) * ROOM_PART_UNIT;
  const asked = [];
  for (let i = 0, at = 0; at < size; i++, at += part) {
    asked.push(askPart(sources[i], Math.min(part, size - at)));
  }
  const parts = await Promise.all(asked);
  return parts.every((made) => made) ? parts : null;
}

// The ports this worker makes parts on for the others while it is idle
// ({roomPort, role: "make"}); every answer null where room_worker.js did
// not load.
let portsMaking = [];
const makePart = (() => {
  try {
    importScripts("room_worker.js");
    return touchedRoom;
  } catch (error) {
    return () => null;
  }
})();

function takeRoomPort(port, role) {
  if (!port) {  // the batch is over: every port let go
    for (const made of portsMaking) made.close();
    for (const asking of roomPorts) {
      asking.close();
      answerPart(asking, null);
    }
    portsMaking = [];
    roomPorts = [];
    return;
  }
  if (role === "ask") {
    roomPorts.push(port);
    port.onmessage = (event) => answerPart(port, event.data);
    return;
  }
  portsMaking.push(port);
  port.onmessage = (event) => {
    if (event.data.warmUp) {
      ready.then((module) => {
        applyOptions(module, event.data.warmUp);
        warmUp(module);
      }).catch(() => {});  // only slower
      return;
    }
    const made = makePart(event.data);
    port.postMessage(made, made ? [made] : []);
  };
}

// The room's size made ahead goes to `ahead.size`.
async function prepareRoom(module, file, options, done, ahead) {
  if (file.size < ROOM_AHEAD_INPUT) return;
  if (roomPorts.length === 0 && !roomMaker) startRoomMaker();  // starts while the header is read
  const header = new Uint8Array(await file.slice(0, HEADER_SIZE).arrayBuffer());
  if (done()) return;
  let size = 0;
  if (header.length === HEADER_SIZE) {
    size = withBytes(module, header, (pointer) =>
      module._tavrel_web_output_room(pointer, file.size)) >>> 0;
  }
  const wanted = size > 0 && size <= ROOM_AHEAD_RATIO * file.size && !fits(spare, size);
  const room = wanted ? await madeRoom(size, options) : null;
  if (!room) return;
  spare = room;
  ahead.size = size;
}

// The engine compiles the module's code first for a quick start, and at
// full speed only the functions that have run a while, and a function
// running takes its faster code only from its next call: the first large
// image after the page loads would be converted at the first speed, half
// the full one. The code is shared by the page's workers, so a worker left
// idle by the batch converts an image of a few hundred thousand pixels in
// memory and lets it go while the first large file is read: the full speed
// comes in time, at no cost on the way. Converting it in the converting
// worker instead would hold up its reads as long as it gains. Never at the
// page's load: a user who converts nothing pays nothing.
const WARM_UP_SIDE = 512;
let warm = false;  // this module warmed up
let warmAsked = false;  // a lent worker asked to
function warmUp(module) {
  if (warm) return;
  warm = true;
  const image = new Uint8Array(HEADER_SIZE + WARM_UP_SIDE * WARM_UP_SIDE * 3);
  image[2] = 2;  // true colour, 24 bits a pixel
  image[12] = image[14] = WARM_UP_SIDE & 255;
  image[13] = image[15] = WARM_UP_SIDE >> 8;
  image[16] = 24;
  for (let at = HEADER_SIZE; at < image.length; at++) image[at] = at * 7;
  module.tavrelInput = { pieces: [image], pieceSize: image.length };
  module.tavrelSpare = null;  // the spare stays for the file
  try {
    withString(module, "warm-up.tga", (inputPointer) =>
      withString(module, "warm-up.eps", (outputPointer) =>
        module._tavrel_web_convert(image.length, inputPointer, outputPointer)));
  } finally {
    module._tavrel_web_release();
    module.tavrelInput = null;
  }
}

// The EPS file's parts (Uint8Arrays), taken from the module. A part mostly
// reserved and never written (the compact forms write less than the hex
// form's size) is cut off by a copy, and kept as the spare with the parts
// not written at all.
function takeOutput(module) {
  const size = module._tavrel_web_output_size();
  const { parts, starts } = module.tavrelOutput;
  module._tavrel_web_release();
  const taken = [];
  const unused = [];
  parts.forEach((part, i) => {
    const written = Math.max(0, Math.min(part.length, size - starts[i]));
    if (written > part.length / 2) {
      taken.push(part.subarray(0, written));
      return;
    }
    if (written > 0) taken.push(part.slice(0, written));
    unused.push(part.buffer);
  });
  keepSpare(unused);
  return taken;
}

function keepSpare(room) {
  if (roomSize(room) > roomSize(spare)) spare = room;
}

function buffersOf(parts) {
  return [...new Set(parts.map((part) => part.buffer))];
}

// The worker holds the input and its EPS file (about twice as large) at once.
const LARGEST_INPUT = 1024 * 1024 * 1024;

async function convert(module, job) {
  applyOptions(module, job.options);
  if (job.file.size > LARGEST_INPUT) {
    return { result: "failed", reason: "too large for the page (over 1 GiB): tavrel-batch converts it" };
  }
  const reading = performance.now();
  const ahead = { size: 0 };
  let input;
  try {
    input = await readPieces(job.file, (done) => prepareRoom(module, job.file, job.options, done, ahead));
  } catch (error) {
    return { result: "failed", reason: `the file cannot be read: ${error.message}` };
  }
  const started = performance.now();
  module.tavrelInput = input;
  module.tavrelSpare = spare;
  let code;
  try {
    code = withString(module, job.inputName, (inputPointer) =>
      withString(module, job.outputName, (outputPointer) =>
        module._tavrel_web_convert(job.file.size, inputPointer, outputPointer)));
  } finally {
    module.tavrelInput = null;
  }
  spare = module.tavrelSpare;  // null once the output took it
  const answer = {
    result: RESULTS[code] || "failed",
    reason: module.UTF8ToString(module._tavrel_web_reason()),
    storedOtherwise: module._tavrel_web_stored_otherwise() === 1,
  };
  if (code === 0) {
    const parts = takeOutput(module);
    answer.size = parts.reduce((sum, part) => sum + part.length, 0);
    if (job.asBlob) {
      answer.blob = new Blob(parts, { type: "application/postscript" });
      keepSpare(buffersOf(parts));  // the Blob holds a copy
    } else {
      answer.parts = parts;
    }
  }
  answer.readMilliseconds = started - reading;
  answer.roomAhead = ahead.size;
  answer.milliseconds = performance.now() - started;
  return answer;
}

self.onmessage = async (event) => {
  const job = event.data;
  if ("roomPort" in job) {
    takeRoomPort(job.roomPort, job.role);
    return;
  }
  if ("spare" in job) {
    // The larger of the one kept and the one given stays.
    if (job.spare) {
      keepSpare(job.spare);
      return;
    }
    spare = null;
    endRoomMaker();  // idle: its thread too, started again when needed
    return;
  }
  let answer;
  let module;
  try {
    module = await ready;
    answer = await convert(module, job);
  } catch (error) {
    // The module may be left in any state: the page starts another worker.
    answer = { result: "failed", reason: String(error.message || error), broken: true };
  }
  answer.memory = (module ? module.HEAPU8.length : 0) + roomSize(spare);
  self.postMessage(answer, answer.parts ? buffersOf(answer.parts) : []);
};
