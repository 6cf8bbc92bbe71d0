// The page: files opened or dropped are decoded one by one in a worker of
// their own (decoder.js), each shown over a checkerboard with its header's
// facts, and saved as PNG (the canvas) or as SGI. Nothing leaves the page.
'use strict';

// Bounds on what the page takes, so that no file can exhaust the tab: the
// file's bytes, its samples once decoded, and the time a job may take.
const MAX_FILE_BYTES = 512 * 1024 * 1024;
const MAX_IMAGE_BYTES = 256 * 1024 * 1024;
const JOB_SECONDS = 60;

const workerUrl = URL.createObjectURL(
    new Blob(['(' + ofsgiuWorker.toString() + ')()'], {type: 'text/javascript'}));

// Runs one job in a fresh worker, ended when it answers or when its time is up.
function runJob(job, transfer) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(workerUrl);
    const timer = setTimeout(() => {
      worker.terminate();
      reject(new Error('gave up after ' + JOB_SECONDS + ' seconds'));
    }, JOB_SECONDS * 1000);
    const finish = (fn, value) => {
      clearTimeout(timer);
      worker.terminate();
      fn(value);
    };
    worker.onmessage = (event) => {
      const answer = event.data;
      if (answer.ok)
        finish(resolve, answer);
      else
        finish(reject, new Error(answer.reason));
    };
    worker.onerror = (event) => {
      event.preventDefault();
      finish(reject, new Error(event.message || 'the decoder failed'));
    };
    worker.postMessage(job, transfer);
  });
}

const images = document.getElementById('images');
const zoomSelect = document.getElementById('zoom');

function channelWords(n) {
  return {1: '1 (gray)', 2: '2 (gray, alpha)', 3: '3 (RGB)', 4: '4 (RGBA)'}[n] || String(n);
}

function element(tag, attributes, text) {
  const e = document.createElement(tag);
  Object.assign(e, attributes || {});
  if (text !== undefined) e.textContent = text;
  return e;
}

function applyZoom(article) {
  const canvas = article.querySelector('canvas');
  if (!canvas) return;
  const value = zoomSelect.value;
  let zoom = Number(value);
  if (value === 'fit') {
    const room = article.clientWidth - 34;
    zoom = Math.min(1, room / canvas.width);
  }
  canvas.style.width = Math.max(1, Math.round(canvas.width * zoom)) + 'px';
  canvas.style.height = Math.max(1, Math.round(canvas.height * zoom)) + 'px';
  canvas.classList.toggle('pixelated', zoom > 1);
}

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = element('a', {href: url, download: name});
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function stem(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

function fail(article, name, reason) {
  article.dataset.state = 'error';
  article.querySelector('.message').textContent = name + ': ' + reason;
}

function show(article, file, answer) {
  const {facts, image, rgba} = answer;
  const list = article.querySelector('.facts');
  const rows = [
    ['size', facts.width + ' × ' + facts.height],
    ['channels', channelWords(facts.channels)],
    ['depth', facts.bitsPerSample + ' bits'],
    ['storage', facts.rle ? 'run-length' : 'verbatim'],
    ['name', facts.imageName === '' ? '(none)' : '“' + facts.imageName + '”'],
  ];
  for (const [term, value] of rows) {
    const row = element('div');
    row.append(element('dt', {}, term), element('dd', {className: 'fact-' + term}, value));
    list.append(row);
  }
  const canvas = element('canvas', {width: image.width, height: image.height});
  canvas.getContext('2d').putImageData(new ImageData(rgba, image.width, image.height), 0, 0);
  const view = element('div', {className: 'view'});
  const checker = element('div', {className: 'checker'});
  checker.append(canvas);
  view.append(checker);
  const actions = element('div', {className: 'actions'});
  const png = element('button', {type: 'button'}, 'Save PNG');
  png.onclick = () =>
      canvas.toBlob((blob) => download(blob, stem(file.name) + '.png'), 'image/png');
  actions.append(png);
  for (const [label, rle] of [['Save SGI (verbatim)', false], ['Save SGI (run-length)', true]]) {
    const button = element('button', {type: 'button'}, label);
    button.onclick = async () => {
      button.disabled = true;
      try {
        // A copy: the page keeps its image for the next save.
        const copy = Object.assign({}, image, {data: image.data.slice()});
        const answer = await runJob({op: 'write', image: copy, rle}, [copy.data.buffer]);
        download(new Blob([answer.bytes], {type: 'image/x-sgi'}), stem(file.name) + '.sgi');
      } catch (e) {
        article.querySelector('.message').textContent = file.name + ': ' + e.message;
      } finally {
        button.disabled = false;
      }
    };
    actions.append(button);
  }
  article.append(view, actions);
  article.dataset.state = 'ready';
  applyZoom(article);
}

async function open(file) {
  const article = element('article', {className: 'image'});
  article.dataset.state = 'loading';
  article.dataset.file = file.name;
  article.append(
      element('h2', {}, file.name), element('p', {className: 'message'}),
      element('dl', {className: 'facts'}));
  images.append(article);
  if (file.size > MAX_FILE_BYTES) {
    fail(
        article, file.name,
        'file of ' + file.size + ' bytes is larger than the ' + MAX_FILE_BYTES +
            ' bytes this page takes');
    return;
  }
  try {
    const bytes = await file.arrayBuffer();
    const answer = await runJob({op: 'read', bytes, maxBytes: MAX_IMAGE_BYTES}, [bytes]);
    show(article, file, answer);
  } catch (e) {
    fail(article, file.name, e.message);
  }
}

async function openAll(files) {
  for (const file of files) await open(file);
}

document.getElementById('files').addEventListener('change', (event) => {
  const files = Array.from(event.target.files);
  event.target.value = '';
  openAll(files);
});
zoomSelect.addEventListener('change', () => images.querySelectorAll('article').forEach(applyZoom));
window.addEventListener('resize', () => {
  if (zoomSelect.value === 'fit') images.querySelectorAll('article').forEach(applyZoom);
});
document.addEventListener('dragover', (event) => {
  event.preventDefault();
  document.body.classList.add('dropping');
});
document.addEventListener('dragleave', () => document.body.classList.remove('dropping'));
document.addEventListener('drop', (event) => {
  event.preventDefault();
  document.body.classList.remove('dropping');
  openAll(Array.from(event.dataTransfer.files));
});
