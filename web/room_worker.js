// The room of a conversion worker's next EPS file (worker.js), made on a
// thread of its own while that worker reads the input: a buffer of the asked
// size with every memory page touched once (the first touch of fresh memory
// costs more than the conversion writing it), handed over, not copied; null
// without the memory.
const MEMORY_PAGE = 4096;

self.onmessage = (event) => {
  const size = event.data;
  let bytes;
  try {
    bytes = new Uint8Array(size);
  } catch (error) {
    self.postMessage(null);
    return;
  }
  for (let at = 0; at < size; at += MEMORY_PAGE) bytes[at] = 0;
  self.postMessage(bytes.buffer, [bytes.buffer]);
};
