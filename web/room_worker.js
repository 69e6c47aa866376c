// The room of a conversion worker's next EPS file (worker.js), made on
// another thread while that worker reads the input: a buffer of the asked
// size with every memory page touched once (the first touch of fresh memory
// costs more than the conversion writing it), handed over, not copied; null
// without the memory. A conversion worker left idle by a batch makes rooms
// for the others with touchedRoom (it imports this script); a worker of its
// own, started on this script, makes them where none is idle.
const MEMORY_PAGE = 4096;

function touchedRoom(size) {
  let bytes;
  try {
    bytes = new Uint8Array(size);
  } catch (error) {
    return null;
  }
  for (let at = 0; at < size; at += MEMORY_PAGE) bytes[at] = 0;
  return bytes.buffer;
}

if (typeof createTavrel === "undefined") {  // not imported by worker.js
  self.onmessage = (event) => {
    const room = touchedRoom(event.data);
    self.postMessage(room, room ? [room] : []);
  };
}
