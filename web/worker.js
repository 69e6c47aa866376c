// A conversion worker: the WebAssembly converter (tavrel.js, tavrel.wasm),
// one file at a time, kept by the page from one batch to the next. A job:
// {file, inputName, outputName, options, asBlob}; the answer: {result,
// reason, storedOtherwise, bytes or blob, size, readMilliseconds,
// milliseconds, roomAhead, memory}: the EPS file's bytes (an ArrayBuffer
// handed over, not copied) or, when the page asks, a Blob of them; broken
// when the module cannot be trusted with another file; the time reading and
// then converting; the size of the output's room made while reading (0 for
// none); memory, what the module's memory has grown to with the spare. {spare: ArrayBuffer} hands back the bytes of an EPS file the page
// has let go, for the next output's room; {spare: null} lets go of it.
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
// input keeps this thread busy, so the room is made and touched on another
// (room_worker.js, started with the first file that needs one). Its size
// comes from the header, read first on its own: the room the conversion
// reserves, so it takes this one. The conversion waits for the room, which
// comes no later than its own first touch of fresh memory would end.
// Nothing is made for small files, the compact forms (they write a fraction
// of the room), rooms far larger than the input, nor when the spare fits.
const HEADER_SIZE = 18;
const ROOM_AHEAD_INPUT = 1024 * 1024;  // inputs from this size
// Rooms of at most this many times the input: a stored byte becomes at
// most six hex digits and its share of the line ends (in all but the
// narrowest images); only run-length data may claim more rows than its
// bytes hold, which a broken file's header may do by the gigabyte.
const ROOM_AHEAD_RATIO = 7;
let roomMaker = null;

function fits(buffer, size) {  // as the module takes a spare (web_output_room)
  return buffer !== null && buffer.byteLength >= size && buffer.byteLength / 2 <= size;
}

// The room asked for, or null: the room maker stopped (its script not
// loaded, say; started again with the next file) or was let go. Its error
// is handled here, never passed on to the page as this worker's.
let roomAnswer = null;
function startRoomMaker() {
  const maker = new Worker("room_worker.js");
  maker.onmessage = (event) => roomAnswer && roomAnswer(event.data);
  maker.onerror = (event) => {
    event.preventDefault();
    if (roomMaker === maker) roomMaker = null;
    if (roomAnswer) roomAnswer(null);
  };
  roomMaker = maker;
}

function madeRoom(size) {
  if (!roomMaker) return null;
  return new Promise((resolve) => {
    roomAnswer = (room) => {
      roomAnswer = null;
      resolve(room);
    };
    roomMaker.postMessage(size);
  });
}

function endRoomMaker() {
  if (!roomMaker) return;
  roomMaker.terminate();
  roomMaker = null;
  if (roomAnswer) roomAnswer(null);
}

// The room's size made ahead goes to `ahead.size`.
async function prepareRoom(module, file, done, ahead) {
  if (file.size < ROOM_AHEAD_INPUT) return;
  if (!roomMaker) startRoomMaker();  // starts while the header is read
  const header = new Uint8Array(await file.slice(0, HEADER_SIZE).arrayBuffer());
  if (done() || header.length !== HEADER_SIZE) return;
  const size = withBytes(module, header, (pointer) =>
    module._tavrel_web_output_room(pointer, file.size)) >>> 0;
  if (size === 0 || size > ROOM_AHEAD_RATIO * file.size || fits(spare, size)) return;
  const room = await madeRoom(size);
  if (!room) return;
  spare = room;
  ahead.size = size;
}

// The EPS file's bytes, taken from the module. Room reserved and never
// written (the compact forms write less than the hex form's size) is cut
// off by a copy when it is most of the buffer, which is kept as the spare.
function takeOutput(module) {
  const size = module._tavrel_web_output_size();
  const bytes = module.tavrelOutput.bytes;
  module._tavrel_web_release();
  if (size > bytes.buffer.byteLength / 2) return bytes.subarray(0, size);
  keepSpare(bytes.buffer);
  return bytes.slice(0, size);
}

function keepSpare(buffer) {
  if (!spare || spare.byteLength < buffer.byteLength) spare = buffer;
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
    input = await readPieces(job.file, (done) => prepareRoom(module, job.file, done, ahead));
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
    const bytes = takeOutput(module);
    answer.size = bytes.length;
    if (job.asBlob) {
      answer.blob = new Blob([bytes], { type: "application/postscript" });
      keepSpare(bytes.buffer);  // the Blob holds a copy
    } else {
      answer.bytes = bytes;
    }
  }
  answer.readMilliseconds = started - reading;
  answer.roomAhead = ahead.size;
  answer.milliseconds = performance.now() - started;
  return answer;
}

self.onmessage = async (event) => {
  const job = event.data;
  if ("spare" in job) {
    // The larger of the one kept and the one given stays.
    if (!spare || !job.spare || job.spare.byteLength > spare.byteLength) spare = job.spare;
    if (!job.spare) endRoomMaker();  // idle: its thread too, started again when needed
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
  answer.memory = (module ? module.HEAPU8.length : 0) + (spare ? spare.byteLength : 0);
  self.postMessage(answer, answer.bytes ? [answer.bytes.buffer] : []);
};
