// A conversion worker: the WebAssembly converter (tavrel.js, tavrel.wasm),
// one file at a time. A job: {file, inputName, outputName, options}; the
// answer: {result, reason, storedOtherwise, eps, milliseconds}, the EPS file
// a Blob; broken when the module cannot be trusted with another file.
importScripts("tavrel.js");

const RESULTS = ["converted", "refused", "failed"];
const ready = createTavrel();
let applied = "";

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

// The file's bytes straight into the module's memory, a piece at a time.
async function readInto(module, file, pointer) {
  const reader = file.stream().getReader();
  let offset = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return offset;
    const room = file.size - offset;
    if (value.length > room) throw new Error("the file grew while it was read");
    module.HEAPU8.set(value, pointer + offset);
    offset += value.length;
  }
}

// The module's memory is 4 GiB at most, and holds the input and its EPS file
// (about twice as large) at once.
const LARGEST_INPUT = 1024 * 1024 * 1024;

async function convert(module, job) {
  applyOptions(module, job.options);
  if (job.file.size > LARGEST_INPUT) {
    return { result: "failed", reason: "too large for the page (over 1 GiB): tavrel-batch converts it" };
  }
  const pointer = module._malloc(job.file.size || 1);
  if (pointer === 0) return { result: "failed", reason: "Out of memory" };
  try {
    let size;
    try {
      size = await readInto(module, job.file, pointer);
    } catch (error) {
      return { result: "failed", reason: `the file cannot be read: ${error.message}` };
    }
    const started = performance.now();
    const code = withString(module, job.inputName, (inputPointer) =>
      withString(module, job.outputName, (outputPointer) =>
        module._tavrel_web_convert(pointer, size, inputPointer, outputPointer)));
    const answer = {
      result: RESULTS[code] || "failed",
      reason: module.UTF8ToString(module._tavrel_web_reason()),
      storedOtherwise: module._tavrel_web_stored_otherwise() === 1,
    };
    if (code === 0) {
      const data = module._tavrel_web_output_data();
      // A Blob made here, off the page's thread; the page gets its handle.
      answer.eps = new Blob([module.HEAPU8.subarray(data, data + module._tavrel_web_output_size())],
        { type: "application/postscript" });
      module._tavrel_web_release();
    }
    answer.milliseconds = performance.now() - started;
    return answer;
  } finally {
    module._free(pointer);
  }
}

self.onmessage = async (event) => {
  const job = event.data;
  let answer;
  try {
    answer = await convert(await ready, job);
  } catch (error) {
    // The module may be left in any state: the page starts another worker.
    answer = { result: "failed", reason: String(error.message || error), broken: true };
  }
  self.postMessage(answer);
};
