// SPDX-License-Identifier: MIT
// Makes the one HTML file of the page: the converter's module (its
// WebAssembly inside, in base64) and the page's code in one inline script,
// the style inline, and a Content-Security-Policy that lets the page run
// that script and that style alone, compile WebAssembly and fetch nothing.
//   node make-page.mjs TEMPLATE STYLE MODULE SCRIPT VERSION OUTPUT
import {createHash} from 'node:crypto';
import {readFileSync, writeFileSync} from 'node:fs';

const [template, style, module, script, version, output] = process.argv.slice(2);
const read = (file) => readFileSync(file, 'utf8');
const css = read(style);
const code = `${read(module).trim()}\n${read(script)}`;
for (const [text, end] of [[css, '</style'], [code, '</script']]) {
  if (text.toLowerCase().includes(end)) throw new Error(`the page would end its element early: ${end}`);
}
const hash = (text) => `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
// 'wasm-unsafe-eval' compiles the module, which the module's code fetches
// from its own data: URL; blob: is the links' text files,
// which the page may read back; data: the empty icon, so that no browser
// asks a web host for one.
const policy = [
  "default-src 'none'",
  `script-src ${hash(code)} 'wasm-unsafe-eval'`,
  `style-src ${hash(css)}`,
  'img-src data:',
  'connect-src blob: data:',
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');
const fields = {POLICY: policy, STYLE: css, SCRIPT: code, VERSION: version};
const page = read(template).replace(/@([A-Z]+)@/g, (_, name) => {
  if (!(name in fields)) throw new Error(`no field @${name}@`);
  return fields[name];
});
writeFileSync(output, page);
