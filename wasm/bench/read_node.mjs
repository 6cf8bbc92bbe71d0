// Reads an SGI file with the package, as a program would: the file's bytes,
// then read(). Prints the milliseconds of read() alone.
import {readFileSync} from 'node:fs';
import {performance} from 'node:perf_hooks';

const [packageFile, file] = process.argv.slice(2);
const {read} = await import(packageFile);
const bytes = readFileSync(file);
const start = performance.now();
const image = await read(bytes);
const took = performance.now() - start;
if (image.data.length !== image.width * image.height * image.channels) process.exit(1);
console.log(took.toFixed(2));
