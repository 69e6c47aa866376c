// Makes the one zip of every EPS file (fflate, from the npm registry at build
// time): {files: [{path, parts or blob}]} in, {zip: Blob} or {error} out. A
// Blob is compressed as it is read, so the memory holds the zip, not that
// file too.
importScripts("fflate.js");

self.onmessage = async (event) => {
  try {
    const parts = [];
    const zip = new fflate.Zip((error, chunk, final) => {
      if (error) throw error;
      parts.push(chunk);
      if (final) self.postMessage({ zip: new Blob(parts, { type: "application/zip" }) });
    });
    for (const { path, parts, blob } of event.data.files) {
      const entry = new fflate.ZipDeflate(path, { level: 6 });
      zip.add(entry);
      if (parts) {
        parts.forEach((part, i) => entry.push(part, i === parts.length - 1));
        if (parts.length === 0) entry.push(new Uint8Array(0), true);
        continue;
      }
      const reader = blob.stream().getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        entry.push(value, false);
      }
      entry.push(new Uint8Array(0), true);
    }
    zip.end();
  } catch (error) {
    self.postMessage({ error: String(error.message || error) });
  }
};
