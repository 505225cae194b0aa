// SPDX-License-Identifier: MIT
// Starts the browsers the page is tested in, as installed on the machine:
// Debian's chromium over the DevTools protocol and firefox-esr over WebDriver
// BiDi, both headless, each with a fresh profile, neither reaching out to
// the network for updates, sync or anything else of its own.
import {execFileSync} from 'node:child_process';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

// puppeteer-core alone, which brings no browser of its own, as
// package-lock.json pins it: `npm ci` in this folder installs it.
const puppeteer = await import('puppeteer-core').then((module) => module.default, () => {
  console.error('page tests: no puppeteer-core here: run `npm ci` in web/tests first');
  process.exit(1);
});

export const Browsers = ['chromium', 'firefox'];

// The browser's program on the PATH, or where QORDEXT_CHROMIUM or
// QORDEXT_FIREFOX says.
function program(name) {
  const set = process.env[name === 'chromium' ? 'QORDEXT_CHROMIUM' : 'QORDEXT_FIREFOX'];
  if (set) return set;
  const candidates = name === 'chromium' ? ['chromium', 'chromium-browser'] : ['firefox-esr', 'firefox'];
  for (const candidate of candidates) {
    try {
      return execFileSync('sh', ['-c', `command -v ${candidate}`], {encoding: 'utf8'}).trim();
    } catch {
      // not this one
    }
  }
  throw new Error(`no ${candidates.join(' or ')} on the PATH`);
}

// Returns {browser, close}; close() ends the browser and removes its profile.
// With `dark`, Firefox's pages see a dark colour scheme (puppeteer emulates
// none over BiDi; Chromium's pages are told so by the test itself). With
// `downloads`, what a page saves lands in that folder, asking nothing.
export async function launch(name, {dark = false, downloads = null} = {}) {
  const profile = mkdtempSync(join(tmpdir(), `qordext-${name}-`));
  let browser;
  if (name === 'chromium') {
    // puppeteer adds --headless and --user-data-dir for the profile.
    const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking',
                  '--disable-component-update', '--disable-sync'];
    // Chromium starts as root only without its sandbox; a user keeps it.
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    browser = await puppeteer.launch({
      browser: 'chrome', executablePath: program(name), headless: true, userDataDir: profile, args,
      protocolTimeout: 120000,
    });
    if (downloads) await browser.defaultBrowserContext().setDownloadBehavior({policy: 'allow', downloadPath: downloads});
  } else if (name === 'firefox') {
    browser = await puppeteer.launch({
      browser: 'firefox', executablePath: program(name), headless: true, userDataDir: profile,
      protocol: 'webDriverBiDi', protocolTimeout: 120000,
      extraPrefsFirefox: {
        'app.update.enabled': false,
        'browser.shell.checkDefaultBrowser': false,
        'datareporting.policy.dataSubmissionEnabled': false,
        'network.captive-portal-service.enabled': false,
        'network.connectivity-service.enabled': false,
        ...(dark ? {'layout.css.prefers-color-scheme.content-override': 0} : {}),
        ...(downloads ? {
          'browser.download.folderList': 2,
          'browser.download.dir': downloads,
          'browser.download.useDownloadDir': true,
          'browser.download.always_ask_before_handling_new_types': false,
          'browser.download.start_downloads_in_tmp_dir': false,
          'browser.download.alwaysOpenPanel': false,
        } : {}),
      },
    });
  } else {
    throw new Error(`no such browser: ${name}`);
  }
  return {
    browser,
    close: async () => {
      await browser.close();
      rmSync(profile, {recursive: true, force: true});
    },
  };
}
