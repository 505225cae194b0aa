// SPDX-License-Identifier: MIT
// How long the page takes over 1,000 files given at once, in each browser:
// from handing them to its input to the last one shown with its link. It
// prints figures and checks nothing. Build the page first (the web preset),
// and install the tests' puppeteer-core (`npm ci` in web/tests).
//   node bench/web.mjs [PAGE] [FILES]
import {mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join} from 'node:path';
import {fileURLToPath, pathToFileURL} from 'node:url';
import {Browsers, launch} from '../web/tests/browsers.mjs';

const source = join(dirname(fileURLToPath(import.meta.url)), '..');
const version = readFileSync(join(source, 'CMakeLists.txt'), 'utf8').match(/project\(qordext VERSION ([0-9.]+)/)[1];
const page = process.argv[2] ?? join(source, `build/web/qordext-${version}-web.html`);
const count = Number(process.argv[3] ?? 1000);

// The sample, each copy with a slot of its own.
const folder = mkdtempSync(join(tmpdir(), 'qordext-bench-web-'));
const sample = readFileSync(join(source, 'examples/sample.bin'));
const paths = [];
mkdirSync(join(folder, 'files'));
for (let file = 0; file < count; ++file) {
  const bytes = Buffer.from(sample);
  bytes.write(`/FILE=${file}\0`, 19 * 80, 'latin1');
  const path = join(folder, 'files', `CONFIG${String(file).padStart(4, '0')}.BIN`);
  writeFileSync(path, bytes);
  paths.push(path);
}

try {
  for (const name of Browsers) {
    const {browser, close} = await launch(name);
    try {
      const tab = await browser.newPage();
      await tab.goto(pathToFileURL(page).href);
      const input = await tab.$('#files');
      const start = performance.now();
      await input.uploadFile(...paths);
      await tab.waitForFunction((n) => document.querySelectorAll('#results a[download]').length === n,
                                {timeout: 300000, polling: 50}, count);
      const seconds = (performance.now() - start) / 1000;
      console.log(`${name}: ${count} files at once: ${seconds.toFixed(2)} s, ${(seconds * 1000 / count).toFixed(2)} ms a file`);
    } finally {
      await close();
    }
  }
} finally {
  rmSync(folder, {recursive: true, force: true});
}
