// Reads the bytes it is sent in a worker thread: the package in a worker,
// and a read that the test can end if it never answers.
import {parentPort} from 'node:worker_threads';
import {read} from 'ofsgiu';

parentPort.on('message', async (bytes) => {
  try {
    const image = await read(bytes);
    parentPort.postMessage({ok: true, width: image.width, height: image.height});
  } catch (e) {
    parentPort.postMessage({ok: false, message: e.message, code: e.code, name: e.name});
  }
});
