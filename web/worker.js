// One job a message: {op: "read", bytes, maxBytes} gives the header's facts,
// the image and its RGBA for the canvas; {op: "write", image, rle} the bytes
// of an SGI file. Failures come back with the library's message.
self.onmessage = async (event) => {
  const job = event.data;
  try {
    if (job.op === 'read') {
      const facts = await info(job.bytes);
      const image = await read(job.bytes, {maxBytes: job.maxBytes});
      const rgba = toImageData(image).data;
      self.postMessage({ok: true, facts, image, rgba}, [image.data.buffer, rgba.buffer]);
    } else if (job.op === 'write') {
      const bytes = await write(job.image, {rle: job.rle});
      self.postMessage({ok: true, bytes}, [bytes.buffer]);
    } else {
      throw new Error('unknown job ' + job.op);
    }
  } catch (e) {
    self.postMessage({
      ok: false,
      message: String(e.message || e),
      reason: e instanceof SgiError ? e.reason : String(e.message || e)
    });
  }
};
