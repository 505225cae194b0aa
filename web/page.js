// The page's own code, after the converter's module: it reads the files the
// user gives, hands the first 1600 bytes of each to the converter compiled
// from the program's sources, and shows the console text and a link to the
// text file exactly as the converter gives them. It converts nothing itself.
'use strict';
(() => {
  // The program reads no more of a file than its image: a huge file costs
  // no more memory than a small one.
  const ImageSize = 1600;
  // Code page 437's characters, as a DOS screen shows each byte: the control
  // bytes' symbols for 0x00 to 0x1F (a NUL ends a text, and never shows),
  // then those for 0x80 to 0xFF; 0x7F is a house.
  const Low = ' ☺☻♥♦♣♠•◘○◙♂♀♪♫☼►◄↕‼¶§▬↨↑↓→←∟↔▲▼';
  const High =
    'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0';
  const converter = createQordext();
  const picker = document.getElementById('files');
  const results = document.getElementById('results');
  const all = document.getElementById('all');
  let urls = [];
  let batch = 0;

  const isControl = (byte) => byte < 0x20 || byte === 0x7f;
  const glyph = (byte) =>
    byte < 0x20 ? Low[byte] : byte === 0x7f ? '⌂' : byte < 0x80 ? String.fromCharCode(byte) : High[byte - 0x80];

  // Appends `bytes` to `pre`, each a glyph, runs of control bytes in spans.
  function appendBytes(pre, bytes) {
    let run = '';
    let control = false;
    const flush = () => {
      if (run === '') return;
      if (control) {
        const span = document.createElement('span');
        span.className = 'control';
        span.textContent = run;
        pre.append(span);
      } else {
        pre.append(run);
      }
      run = '';
    };
    for (const byte of bytes) {
      if (isControl(byte) !== control) {
        flush();
        control = !control;
      }
      run += glyph(byte);
    }
    flush();
  }

  // The console as the program prints it: its own line breaks break the
  // lines; a byte within an echoed line is shown, whatever it is.
  function showConsole(module, pre, lines) {
    const start = module._qordext_console();
    const bytes = module.HEAPU8.subarray(start, start + module._qordext_console_size());
    let at = 0;
    for (let line = 0; line < lines; ++line) {
      const size = module._qordext_line_size(line);
      pre.append('\n');  // the echo's line break, before each line
      appendBytes(pre, bytes.subarray(at + 1, at + 1 + size));
      at += 1 + size;
    }
    pre.append(new TextDecoder('ascii').decode(bytes.subarray(at)));
  }

  // The name the text file is saved under: the file's last extension
  // replaced by .txt (.TXT for a name with no lower-case letter), or .txt
  // added to a name with no extension or only a leading dot.
  function textName(name) {
    const dot = name.lastIndexOf('.');
    if (dot <= 0) return name + '.txt';
    return name.slice(0, dot) + (/\p{Ll}/u.test(name) ? '.txt' : '.TXT');
  }

  // Every text file of one choice in a zip, each stored as it is, under
  // its link's name (a second one of a name gets a number, as a browser's
  // download would). Plain zip, no library: no entry is compressed.
  const crcTable = Array.from({length: 256}, (_, value) => {
    for (let bit = 0; bit < 8; ++bit) value = value & 1 ? 0xedb88320 ^ (value >>> 1) : value >>> 1;
    return value >>> 0;
  });
  function crc32(bytes) {
    let crc = 0xffffffff;
    for (const byte of bytes) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
    return (crc ^ 0xffffffff) >>> 0;
  }
  function zip(entries) {
    const now = new Date();
    const time = (now.getHours() << 11) | (now.getMinutes() << 5) | (now.getSeconds() >> 1);
    const date = ((now.getFullYear() - 1980) << 9) | ((now.getMonth() + 1) << 5) | now.getDate();
    const parts = [];
    const directory = [];
    const taken = new Set();
    let offset = 0;
    // A header: its signature, then fields of 2 or 4 bytes, then the name.
    const header = (fields, name) => {
      const bytes = new Uint8Array(fields.reduce((size, [width]) => size + width, 0) + name.length);
      const view = new DataView(bytes.buffer);
      let at = 0;
      for (const [width, value] of fields) {
        if (width === 2) view.setUint16(at, value, true); else view.setUint32(at, value, true);
        at += width;
      }
      bytes.set(name, at);
      return bytes;
    };
    for (const entry of entries) {
      let name = entry.name;
      for (let copy = 2; taken.has(name); ++copy) {
        const dot = entry.name.lastIndexOf('.');
        name = dot > 0 ? `${entry.name.slice(0, dot)} (${copy})${entry.name.slice(dot)}` : `${entry.name} (${copy})`;
      }
      taken.add(name);
      const encoded = new TextEncoder().encode(name);
      const crc = crc32(entry.bytes);
      const size = entry.bytes.length;
      // Version 1.0, UTF-8 names (flag 0x800), stored (method 0).
      const common = [[2, 10], [2, 0x800], [2, 0], [2, time], [2, date], [4, crc], [4, size], [4, size],
                      [2, encoded.length], [2, 0]];
      const local = header([[4, 0x04034b50], ...common], encoded);
      directory.push(header([[4, 0x02014b50], [2, 20], ...common, [2, 0], [2, 0], [2, 0], [4, 0], [4, offset]],
                            encoded));
      parts.push(local, entry.bytes);
      offset += local.length + size;
    }
    const size = directory.reduce((total, part) => total + part.length, 0);
    const end = header([[4, 0x06054b50], [2, 0], [2, 0], [2, entries.length], [2, entries.length], [4, size],
                        [4, offset], [2, 0]], new Uint8Array(0));
    return new Blob([...parts, ...directory, end], {type: 'application/zip'});
  }

  async function readStart(file) {
    try {
      // A file no larger than the image is read itself, not a slice of it:
      // Chromium slices a file that is gone before its size was known as
      // an empty one, but fails to read the file.
      const start = file.size > ImageSize ? file.slice(0, ImageSize) : file;
      return new Uint8Array(await start.arrayBuffer());
    } catch {
      return null;  // a folder, a file gone or closed to the browser
    }
  }

  function result(module, file, bytes, saved) {
    const article = document.createElement('article');
    const heading = document.createElement('h2');
    heading.textContent = file.name;
    const pre = document.createElement('pre');
    article.append(heading, pre);
    let lines = -1;
    if (bytes === null) {
      module._qordext_refuse();
    } else {
      module.HEAPU8.set(bytes, module._qordext_input());
      lines = module._qordext_convert(bytes.length);
    }
    showConsole(module, pre, Math.max(lines, 0));
    if (lines >= 0) {
      const start = module._qordext_text();
      const text = module.HEAPU8.slice(start, start + module._qordext_text_size());
      const url = URL.createObjectURL(new Blob([text], {type: 'application/octet-stream'}));
      urls.push(url);
      const name = textName(file.name);
      saved.push({name, bytes: text});
      const link = document.createElement('a');
      link.href = url;
      link.download = name;
      link.textContent = 'Save ' + name;
      const paragraph = document.createElement('p');
      paragraph.append(link, ` (${text.length} bytes)`);
      article.append(paragraph);
    }
    return article;
  }

  async function convertAll(files) {
    const mine = ++batch;
    for (const url of urls) URL.revokeObjectURL(url);
    urls = [];
    results.replaceChildren();
    all.replaceChildren();
    // Every file is read at once; each is shown in the order given.
    const reads = Array.from(files, readStart);
    const module = await converter;
    const saved = [];
    for (let i = 0; i < reads.length; ++i) {
      const bytes = await reads[i];
      if (mine !== batch) return;  // newer files were given meanwhile
      results.append(result(module, files[i], bytes, saved));
    }
    if (saved.length < 2) return;
    const url = URL.createObjectURL(zip(saved));
    urls.push(url);
    const link = document.createElement('a');
    link.href = url;
    link.download = 'qordext-text-files.zip';
    link.textContent = `Save all ${saved.length} text files in one zip`;
    all.append(link);
  }

  picker.addEventListener('change', () => convertAll(Array.from(picker.files)));
  // Files dropped anywhere on the page are converted as if chosen.
  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
  });
  document.addEventListener('drop', (event) => {
    event.preventDefault();
    convertAll(Array.from(event.dataTransfer.files));
  });
})();
