// SPDX-License-Identifier: MIT
// The page in a real browser, opened from its file: given many files at
// once, through its input and by a drop, it shows for each what the Linux
// program prints for it and saves what the program writes, byte for byte;
// it asks for nothing but itself; and it can be used with a keyboard, a
// screen reader, on a phone and in dark mode.
//   node page-test.mjs chromium|firefox PAGE PROGRAM SOURCE_DIR
import assert from 'node:assert/strict';
import {execFileSync, spawnSync} from 'node:child_process';
import {
  copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, truncateSync, writeFileSync,
} from 'node:fs';
import {createServer} from 'node:http';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {pathToFileURL} from 'node:url';
import {launch} from './browsers.mjs';

const [browserName, pagePath, program, source] = process.argv.slice(2);
const pageUrl = pathToFileURL(pagePath).href;
const ImageSize = 1600;
const InputFailure = '\n Input file does not exist!\n';

// Code page 437's characters: the symbols a DOS screen shows for 0x00 to
// 0x1F and 0x7F, and for 0x80 to 0xFF as Python's codec has them.
const Low = [0x20, 0x263a, 0x263b, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25d8, 0x25cb, 0x25d9, 0x2642,
             0x2640, 0x266a, 0x266b, 0x263c, 0x25ba, 0x25c4, 0x2195, 0x203c, 0x00b6, 0x00a7, 0x25ac, 0x21a8,
             0x2191, 0x2193, 0x2192, 0x2190, 0x221f, 0x2194, 0x25b2, 0x25bc];
const High = execFileSync('python3', ['-c', 'import sys; sys.stdout.buffer.write(bytes(range(128, 256)).decode("cp437").encode())'],
                          {encoding: 'utf8'});
assert.equal([...High].length, 128);
// (A NUL ends a text: it never shows.)
const CodePage = new Map([...Low.map((code, byte) => [String.fromCodePoint(code), byte]).slice(1), ['\u2302', 0x7f],
                          ...[...High].map((character, index) => [character, 0x80 + index])]);
assert.equal(CodePage.size, 31 + 1 + 128);

// What the page's console text says in bytes: every character back to the
// byte it stands for. A line break stands for itself; a line feed within a
// text shows as its symbol.
function consoleBytes(text) {
  return Buffer.from([...text].map((character) => {
    if (character === '\n' || (character >= ' ' && character < '\x7f')) return character.charCodeAt(0);
    assert.ok(CodePage.has(character), `the console shows ${character}, which is no byte of code page 437`);
    return CodePage.get(character);
  }));
}

// A configuration: `slots` maps a slot to its bytes.
function image(slots) {
  const bytes = Buffer.alloc(ImageSize);
  for (const [slot, text] of Object.entries(slots)) Buffer.from(text, 'latin1').copy(bytes, slot * 80);
  return bytes;
}
const sample = readFileSync(join(source, 'examples/sample.bin'));
const everyByte = image(Object.fromEntries(Array.from({length: 4}, (_, slot) =>
  [slot, Buffer.from(Array.from({length: 64}, (_, i) => 1 + slot * 64 + i).filter((b) => b < 256))])));

// The files given at once, under the names the page saves them as: the
// program's fixtures, the sample, and more that reach every path.
const work = mkdtempSync(join(tmpdir(), `qordext-page-${browserName}-`));
const given = join(work, 'given');
mkdirSync(given);
const fixtures = [];
function fixture(name, textName, write) {
  write(join(given, name));
  fixtures.push({name, textName, path: join(given, name)});
}
const bytes = (data) => (path) => writeFileSync(path, data);
fixture('sample.bin', 'sample.txt', (path) => copyFileSync(join(source, 'examples/sample.bin'), path));
for (const name of readdirSync(join(source, 'fuzz/corpus')).sort()) {
  fixture(name, `${name}.txt`, (path) => copyFileSync(join(source, 'fuzz/corpus', name), path));
}
fixture('CONFIG.BIN', 'CONFIG.TXT', bytes(sample));
fixture('Config.Old.BIN', 'Config.Old.txt', bytes(sample));
fixture('ÉTÉ.BIN', 'ÉTÉ.TXT', bytes(image({0: '/SEASON=\xc9T\xc9'})));
fixture('été.cfg', 'été.txt', bytes(image({2: 'two'})));
fixture('.trelvane', '.trelvane.txt', bytes(image({19: 'last slot'})));
fixture('ends-in-a-dot.', 'ends-in-a-dot.txt', bytes(image({0: ' '})));
fixture('every-byte.bin', 'every-byte.txt', bytes(everyByte));
fixture('blank-first.bin', 'blank-first.txt', bytes(image({0: ' \t\r\n', 5: '  two blanks'})));
fixture('controls.bin', 'controls.txt', bytes(image({0: 'A\nB', 3: '\tTAB\r', 4: '\x1a\x7f\x00hidden'})));
fixture('slot-without-nul.bin', 'slot-without-nul.txt', bytes(image({0: 'x'.repeat(80), 1: 'next'})));
fixture('short.bin', 'short.txt', bytes(Buffer.from('short file, no NUL')));
// 1 GiB and 1 TiB, sparse past the sample: no browser could read the second
// whole, so a page that read more than the image would fail on it.
for (const [name, size] of [['huge', 2 ** 30], ['vast', 2 ** 40]]) {
  fixture(`${name}.bin`, `${name}.txt`, (path) => {
    writeFileSync(path, sample);
    truncateSync(path, size);
  });
}

// What the Linux program prints and writes for a file.
function programRun(path) {
  const out = join(work, 'out.txt');
  rmSync(out, {force: true});
  const run = spawnSync(program, [path, out]);
  let text = null;
  try {
    text = readFileSync(out);
  } catch {
    // none made
  }
  return {status: run.status, console: run.stdout, text};
}

// Each case's result, in order: [name, failure or null].
const results = [];
async function check(name, body) {
  try {
    await body();
    results.push([name, null]);
  } catch (error) {
    results.push([name, error]);
  }
}

// Every result the page shows: the name, the console text and the link's
// name and bytes (read back from the link itself).
function shown(page) {
  return page.evaluate(async () => Promise.all(Array.from(document.querySelectorAll('#results article'),
    async (article) => {
      const link = article.querySelector('a[download]');
      const saved = link && new Uint8Array(await (await fetch(link.href)).arrayBuffer());
      return {
        name: article.querySelector('h2').textContent,
        console: article.querySelector('pre').textContent,
        textName: link && link.getAttribute('download'),
        text: saved && Array.from(saved),
      };
    })));
}

// The entries of the page's zip of every text file, read by Python's
// zipfile after it checked every entry's CRC: [[name, bytes]].
async function zipEntries(page) {
  const zipped = await page.evaluate(async () => {
    const link = document.querySelector('#all a[download]');
    return link && [link.getAttribute('download'),
                    Array.from(new Uint8Array(await (await fetch(link.href)).arrayBuffer()))];
  });
  assert.ok(zipped, 'no link saves all the text files');
  assert.equal(zipped[0], 'qordext-text-files.zip');
  const path = join(work, 'all.zip');
  writeFileSync(path, Buffer.from(zipped[1]));
  const listing = execFileSync('python3', ['-c', `
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    assert archive.testzip() is None, "a bad CRC"
    print(json.dumps([[info.filename, base64.b64encode(archive.read(info)).decode(), info.compress_type]
                      for info in archive.infolist()]))`, path], {encoding: 'utf8'});
  return JSON.parse(listing).map(([name, data, method]) => {
    assert.equal(method, 0, `${name} is compressed`);
    return [name, Buffer.from(data, 'base64')];
  });
}

function waitForResults(page, count) {
  return page.waitForFunction((n) => document.querySelectorAll('#results article').length === n,
                              {timeout: 60000}, count);
}

// The page's text against its background, in each element that holds text:
// the WCAG contrast ratio, the least of them, and where.
function lowestContrast(page) {
  return page.evaluate(() => {
    const rgb = (color) => {
      const parts = color.match(/[\d.]+/g).map(Number);
      return {r: parts[0], g: parts[1], b: parts[2], a: parts.length > 3 ? parts[3] : 1};
    };
    const luminance = ({r, g, b}) => {
      const channel = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
    };
    const background = (element) => {
      for (let at = element; at; at = at.parentElement) {
        const color = rgb(getComputedStyle(at).backgroundColor);
        if (color.a === 1) return color;
        assert(color.a === 0, 'a translucent background');
      }
      return rgb(getComputedStyle(document.documentElement).backgroundColor);
    };
    function assert(condition, what) { if (!condition) throw new Error(what); }
    let lowest = {ratio: Infinity};
    for (const element of document.querySelectorAll('body *')) {
      const text = Array.from(element.childNodes).some((node) => node.nodeType === 3 && node.data.trim() !== '');
      if (!text && element.tagName !== 'INPUT') continue;
      const fore = rgb(getComputedStyle(element).color);
      assert(fore.a === 1, 'translucent text');
      const [light, dark] = [luminance(fore), luminance(background(element))].sort((x, y) => y - x);
      const ratio = (light + 0.05) / (dark + 0.05);
      if (ratio < lowest.ratio) lowest = {ratio, element: element.tagName + '.' + element.className};
    }
    return {...lowest, scheme: luminance(background(document.body)) < 0.2 ? 'dark' : 'light'};
  });
}

const downloads = join(work, 'downloads');
mkdirSync(downloads);
const {browser, close} = await launch(browserName, {downloads});
try {
  const page = await browser.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (request) => requests.push(request.url()));
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => { if (message.type() === 'error') errors.push(message.text()); });
  await page.setViewport({width: 1024, height: 768});
  await page.goto(pageUrl);

  await check('the page weighs at most 128 KiB', () => {
    assert.ok(statSync(pagePath).size <= 128 * 1024, `${statSync(pagePath).size} bytes`);
  });

  await check('Tab reaches the file input first, which a screen reader names by its label', async () => {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => {
      const element = document.activeElement;
      return {id: element.id, type: element.type, multiple: element.multiple,
              label: Array.from(element.labels ?? [], (label) => label.textContent).join(' ')};
    });
    assert.deepEqual(focused, {id: 'files', type: 'file', multiple: true, label: 'Configuration files to convert'});
    if (browserName === 'chromium') {
      const tree = await page.accessibility.snapshot({interestingOnly: true});
      const names = [];
      const walk = (node) => { names.push(`${node.role}: ${node.name}`); (node.children ?? []).forEach(walk); };
      walk(tree);
      assert.ok(names.some((name) => name.endsWith(': Configuration files to convert') && !name.startsWith('StaticText')),
                names.join('\n'));
    }
  });

  await check('the page says that nothing leaves the machine, and how it shows control bytes', async () => {
    const text = await page.evaluate(() => document.body.innerText);
    assert.match(text, /Nothing leaves this machine/);
    assert.match(text, /code page 437/);
    assert.match(text, /control bytes too/);
  });

  const expected = fixtures.map((file) => ({...file, ...programRun(file.path)}));

  // A file that is gone by the time the page reads it: the change is held
  // until the file is removed, then let through.
  const gone = join(given, 'gone.bin');
  writeFileSync(gone, sample);
  await page.evaluate(() => {
    window.addEventListener('change', (event) => {
      if (!window.holdChange) return;
      event.stopImmediatePropagation();
      window.heldChange = true;
    }, true);
    window.holdChange = true;
  });
  const input = await page.$('#files');
  // Chromium gives a folder as a file too, which cannot be read; Firefox
  // gives none.
  const folder = join(given, 'folder.bin');
  mkdirSync(folder);
  const paths = [...expected.map((file) => file.path), gone, ...(browserName === 'chromium' ? [folder] : [])];
  await input.uploadFile(...paths);
  await page.waitForFunction(() => window.heldChange === true, {timeout: 30000});
  rmSync(gone);
  await page.evaluate(() => {
    window.holdChange = false;
    document.getElementById('files').dispatchEvent(new Event('change'));
  });
  await waitForResults(page, paths.length);
  const results = await shown(page);

  await check('every file is shown in the order given, under its name', () => {
    assert.deepEqual(results.map((result) => result.name), paths.map((path) => path.split('/').pop()));
  });

  for (const [index, file] of expected.entries()) {
    await check(`${file.name}: the console text and the saved bytes are the program's`, () => {
      const result = results[index];
      assert.equal(file.status, 0);
      assert.deepEqual(consoleBytes(result.console), file.console);
      assert.equal(result.textName, file.textName);
      assert.deepEqual(Buffer.from(result.text), file.text);
    });
  }

  await check('a link saves the text file itself, under its name', async () => {
    const saved = ['sample.bin', 'CONFIG.BIN', 'every-byte.bin', 'ÉTÉ.BIN', 'empty', 'controls.bin'];
    for (const name of saved) {
      await page.evaluate((index) => document.querySelectorAll('#results article')[index].querySelector('a').click(),
                          paths.findIndex((path) => path.endsWith(`/${name}`)));
    }
    const wanted = saved.map((name) => expected.find((file) => file.name === name).textName).sort();
    // Until each is there whole: no browser's partial file stands beside it.
    for (let tries = 0; ; ++tries) {
      const there = readdirSync(downloads).sort();
      if (JSON.stringify(there) === JSON.stringify(wanted)) break;
      assert.ok(tries < 300, `in the downloads: ${there.join(', ')}`);
      await new Promise((wait) => setTimeout(wait, 100));
    }
    for (const name of saved) {
      const file = expected.find((each) => each.name === name);
      assert.deepEqual(readFileSync(join(downloads, file.textName)), file.text, file.textName);
    }
  });

  await check('one zip holds every text file saved, under the links\' names', async () => {
    const entries = await zipEntries(page);
    // The corpus's sample and short are saved as sample.txt and short.txt,
    // as sample.bin and short.bin are: the second of each is numbered.
    const again = {'sample.txt': 'sample (2).txt', 'short.txt': 'short (2).txt'};
    const seen = new Set();
    assert.deepEqual(entries.map(([name]) => name), expected.map(({textName}) =>
      seen.has(textName) ? again[textName] : (seen.add(textName), textName)));
    for (const [index, [, data]] of entries.entries()) assert.deepEqual(data, expected[index].text, expected[index].name);
  });

  await check('a control byte within a line is shown as its symbol, the echo\'s line breaks as breaks', () => {
    const controls = results[expected.findIndex((file) => file.name === 'controls.bin')];
    assert.equal(controls.console, '\nA◙B\n○TAB♪\n→⌂\n\n Conversion completed: 3 lines written\n');
    const every = results[expected.findIndex((file) => file.name === 'every-byte.bin')];
    assert.match(every.console, /^\n☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼ !"#/);
    assert.ok(every.console.includes('}~⌂Ç\nüéâäàåçêëèïîìÄÅÉ'), every.console);
  });

  await check('the program, too, says the file it cannot read does not exist', () => {
    for (const path of paths.slice(expected.length)) {
      const run = programRun(path);
      assert.equal(run.status, 1);
      assert.equal(run.console.toString('latin1'), InputFailure);
      const result = results[paths.indexOf(path)];
      assert.equal(result.console, InputFailure, path);
      assert.equal(result.textName, null, 'a link for a file not read');
    }
  });

  await check('the results stand in a live region', async () => {
    const region = await page.evaluate(() => {
      const results = document.getElementById('results');
      return {live: results.getAttribute('aria-live'), articles: results.querySelectorAll('article').length};
    });
    assert.deepEqual(region, {live: 'polite', articles: paths.length});
  });

  await check('at 360 pixels the page does not scroll sideways, nor anything on it stick out', async () => {
    await page.setViewport({width: 360, height: 740});
    const widths = await page.evaluate(() => {
      const width = document.documentElement.clientWidth;
      const out = Array.from(document.querySelectorAll('body *'), (element) => element.getBoundingClientRect())
        .filter((box) => box.right > width + 0.5 || box.left < -0.5);
      return {page: document.documentElement.scrollWidth, window: width, out: out.length};
    });
    assert.ok(widths.page <= 360 && widths.page <= widths.window && widths.out === 0, JSON.stringify(widths));
  });

  await check('its text has a contrast of at least 4.5:1, light and dark', async () => {
    const light = await lowestContrast(page);
    assert.equal(light.scheme, 'light');
    assert.ok(light.ratio >= 4.5, JSON.stringify(light));
    let dark;
    if (browserName === 'chromium') {
      await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: 'dark'}]);
      dark = await lowestContrast(page);
      await page.emulateMediaFeatures([{name: 'prefers-color-scheme', value: 'light'}]);
    } else {
      // The same files shown by a browser whose pages see a dark scheme.
      const darkBrowser = await launch(browserName, {dark: true});
      try {
        const darkPage = await darkBrowser.browser.newPage();
        await darkPage.goto(pageUrl);
        await (await darkPage.$('#files')).uploadFile(...expected.map((file) => file.path));
        await waitForResults(darkPage, expected.length);
        dark = await lowestContrast(darkPage);
      } finally {
        await darkBrowser.close();
      }
    }
    assert.equal(dark.scheme, 'dark');
    assert.ok(dark.ratio >= 4.5, JSON.stringify(dark));
  });

  await check('files dropped on the page are converted as files chosen', async () => {
    const dropped = programRun(join(given, 'CONFIG.BIN'));
    await page.evaluate((data) => {
      const transfer = new DataTransfer();
      transfer.items.add(new File([new Uint8Array(data)], 'DROPPED.CFG'));
      transfer.items.add(new File([], 'nothing'));
      transfer.items.add(new File([new Uint8Array(data)], 'DROPPED.CFG'));  // from another folder
      document.querySelector('h1').dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: transfer}));
    }, Array.from(sample));
    await waitForResults(page, 3);
    const after = await shown(page);
    const empty = programRun(join(given, 'empty'));
    assert.deepEqual(after.map((result) => [result.name, result.textName]),
                     [['DROPPED.CFG', 'DROPPED.TXT'], ['nothing', 'nothing.txt'], ['DROPPED.CFG', 'DROPPED.TXT']]);
    assert.deepEqual((await zipEntries(page)).map(([name, data]) => [name, data.length]),
                     [['DROPPED.TXT', dropped.text.length], ['nothing.txt', 0], ['DROPPED (2).TXT', dropped.text.length]]);
    assert.deepEqual(consoleBytes(after[0].console), dropped.console);
    assert.deepEqual(Buffer.from(after[0].text), dropped.text);
    assert.deepEqual(consoleBytes(after[1].console), empty.console);
    assert.deepEqual(after[1].text, []);
  });

  await check('the page asked for nothing but itself, and broke no rule of its policy', () => {
    const others = requests.filter((url) => url !== pageUrl && !url.startsWith('data:') && !url.startsWith('blob:'));
    assert.deepEqual(others, []);
    assert.deepEqual(errors, []);
  });

  await check('from a web host it converts too, and its policy lets nothing out', async () => {
    const asked = [];
    const server = createServer((request, response) => {
      asked.push(request.url);
      if (request.url !== '/qordext.html') {
        response.writeHead(404);
        response.end();
        return;
      }
      response.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
      response.end(readFileSync(pagePath));
    });
    await new Promise((listening) => server.listen(0, '127.0.0.1', listening));
    const host = `http://127.0.0.1:${server.address().port}`;
    try {
      const hosted = await browser.newPage();
      await hosted.goto(`${host}/qordext.html`);
      await (await hosted.$('#files')).uploadFile(join(given, 'sample.bin'));
      await waitForResults(hosted, 1);
      const [result] = await shown(hosted);
      const sampleRun = expected.find((file) => file.name === 'sample.bin');
      assert.deepEqual(consoleBytes(result.console), sampleRun.console);
      assert.deepEqual(Buffer.from(result.text), sampleRun.text);
      // What a script in the page could try, the policy refuses: a fetch, an
      // image, a script from the host.
      const fetched = await hosted.evaluate(async (base) => {
        const loaded = (element) => new Promise((done) => { element.onload = element.onerror = done; });
        const image = new Image();
        image.src = `${base}/image`;
        const script = document.createElement('script');
        script.src = `${base}/script`;
        document.body.append(script);
        await Promise.all([loaded(image), loaded(script)]);
        return fetch(`${base}/fetch`).then(() => 'fetched', () => 'refused');
      }, host);
      await hosted.close();
      assert.equal(fetched, 'refused');
      assert.deepEqual(asked, ['/qordext.html']);
    } finally {
      server.close();
    }
  });
} finally {
  await close();
  rmSync(work, {recursive: true, force: true});
}

let failed = 0;
for (const [name, error] of results) {
  console.log(`${error ? 'FAIL' : 'ok  '} ${browserName}: ${name}`);
  if (error) {
    failed += 1;
    console.log(String(error.stack ?? error).replace(/^/gm, '      '));
  }
}
console.log(`${browserName}: ${results.length - failed} passed, ${failed} failed`);
process.exitCode = failed === 0 ? 0 : 1;
