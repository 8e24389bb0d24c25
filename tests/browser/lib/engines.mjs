// The three browser engines behind one small tab interface: Chromium through playwright-core,
// Firefox ESR over WebDriver BiDi through puppeteer-core, and WebKitGTK's MiniBrowser through
// WebKitWebDriver (classic WebDriver, selenium-webdriver) on a private Xvfb display.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';
import { Builder, By, Capabilities, Key } from 'selenium-webdriver';
import { chromiumPath, chromiumArgs, freePort, artifactDir, waitForPort } from './harness.mjs';

export const firefoxPath = process.env.QM_FIREFOX || '/usr/bin/firefox-esr';
export const webkitDriverPath = process.env.QM_WEBKIT_DRIVER || '/usr/bin/WebKitWebDriver';
export const miniBrowserPath = process.env.QM_MINIBROWSER || '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
export const xvfbPath = process.env.QM_XVFB || '/usr/bin/Xvfb';

const needs = {
  chromium: [chromiumPath],
  firefox: [firefoxPath],
  webkit: [webkitDriverPath, miniBrowserPath, xvfbPath],
};

/** @returns {string|false} why the engine cannot run here, or false when it can */
export function engineMissing(name) {
  const missing = needs[name].filter((p) => !fs.existsSync(p));
  return missing.length ? `${name} needs ${missing.join(', ')} (scripts/bootstrap installs it)` : false;
}

/** Polls `probe` until it resolves truthy; every wait on a browser ends by its deadline. */
async function poll(probe, timeoutMs, describe) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms: ${await describe()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function stopChild(child, exited) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  child.kill('SIGTERM');
  const forced = setTimeout(() => child.kill('SIGKILL'), 5000);
  return exited.finally(() => clearTimeout(forced));
}

/**
 * One page in its own storage partition, the same calls in every engine.
 * Functions handed to `eval` and `waitFor` run in the page and must be self-contained.
 * @typedef {object} Tab
 * @property {string} engine
 * @property {(url: string) => Promise<void>} goto
 * @property {() => Promise<void>} reload
 * @property {(fn: Function, arg?: unknown) => Promise<any>} eval
 * @property {(fn: Function, arg?: unknown, timeoutMs?: number) => Promise<any>} waitFor
 * @property {(selector: string, text: string) => Promise<void>} fill types the text (set directly when long)
 * @property {(selector: string) => Promise<void>} click
 * @property {(selector: string) => Promise<void>} pressEnter
 * @property {(name: string) => Promise<void>} screenshot under test-artifacts/engines/
 * @property {string[]} problems page errors and console errors (WebKit's classic WebDriver reports none)
 * @property {() => Promise<void>} close
 */

/** Every engine's tabs get the same window size, so their screenshots compare. */
const VIEWPORT = { width: 1280, height: 860 };

/** Typing thousands of characters one key at a time only slows the test; such texts are set as a paste would. */
const TYPE_LIMIT = 200;

function setValue(selector, text) {
  const field = document.querySelector(selector);
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
}

/** Adds the polling wait, a status snapshot for timeouts and screenshots to an engine's basic calls. */
function finishTab(tab) {
  const snapshot = () =>
    tab
      .eval(() =>
        ['unlock-status', 'lobby-status']
          .map((id) => `${id}=${JSON.stringify(document.getElementById(id)?.textContent)}`)
          .join(' ')
      )
      .catch((e) => `page unreadable: ${e.message}`);
  tab.waitFor = (fn, arg, timeoutMs = 30000) =>
    poll(
      () => tab.eval(fn, arg),
      timeoutMs,
      async () => `${tab.engine}: ${fn.toString().slice(0, 160)} (${await snapshot()})`
    );
  return tab;
}

async function launchChromium() {
  const browser = await chromium.launch({ executablePath: chromiumPath, args: chromiumArgs });
  return {
    async open(url) {
      const context = await browser.newContext({ viewport: VIEWPORT });
      const page = await context.newPage();
      const problems = [];
      page.on('console', (m) => {
        if (m.type() === 'error') problems.push(m.text());
      });
      page.on('pageerror', (e) => problems.push(String(e)));
      const tab = finishTab({
        engine: 'chromium',
        problems,
        goto: async (u) => {
          await page.goto(u);
        },
        reload: async () => {
          await page.reload();
        },
        eval: (fn, arg) => page.evaluate(fn, arg),
        fill: (sel, text) =>
          text.length > TYPE_LIMIT
            ? page.evaluate(
                ([s, t]) => {
                  const f = document.querySelector(s);
                  f.value = t;
                  f.dispatchEvent(new Event('input', { bubbles: true }));
                },
                [sel, text]
              )
            : page.fill(sel, text),
        click: (sel) => page.click(sel),
        pressEnter: (sel) => page.press(sel, 'Enter'),
        screenshot: (name) => page.screenshot({ path: path.join(artifactDir('engines'), `${name}.png`) }),
        close: () => context.close(),
      });
      await tab.goto(url);
      return tab;
    },
    close: () => browser.close(),
  };
}

async function launchFirefox() {
  // puppeteer-core gives Firefox a fresh temporary profile with its automation preferences
  // (no updates, telemetry or other calls home) and removes it on close. As root in a
  // container Firefox needs nothing more.
  const browser = await puppeteer.launch({
    // A loaded two-core machine has taken 15 s to bring Firefox up; the default 30 s is too close.
    browser: 'firefox',
    executablePath: firefoxPath,
    headless: true,
    timeout: 120000,
    protocolTimeout: 60000,
    defaultViewport: VIEWPORT,
  });
  return {
    async open(url) {
      const context = await browser.createBrowserContext();
      const page = await context.newPage();
      page.setDefaultTimeout(30000);
      const problems = [];
      page.on('console', (m) => {
        if (m.type() === 'error') problems.push(m.text());
      });
      page.on('pageerror', (e) => problems.push(String(e)));
      const tab = finishTab({
        engine: 'firefox',
        problems,
        goto: async (u) => {
          await page.goto(u);
        },
        reload: async () => {
          await page.reload();
        },
        eval: (fn, arg) => page.evaluate(fn, arg),
        async fill(sel, text) {
          if (text.length > TYPE_LIMIT) {
            await page.evaluate(setValue, sel, text);
            return;
          }
          await page.evaluate(setValue, sel, '');
          await page.type(sel, text);
        },
        click: (sel) => page.click(sel),
        async pressEnter(sel) {
          await page.focus(sel);
          await page.keyboard.press('Enter');
        },
        screenshot: (name) => page.screenshot({ path: path.join(artifactDir('engines'), `${name}.png`) }),
        close: () => context.close(),
      });
      await tab.goto(url);
      return tab;
    },
    close: () => browser.close(),
  };
}

/** Starts Xvfb on the first free display and resolves with its name (":N"). */
async function startXvfb() {
  const child = spawn(xvfbPath, ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  let text = '';
  const display = await Promise.race([
    new Promise((resolve) =>
      child.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(`:${text.trim()}`);
      })
    ),
    exited.then(() => {
      throw new Error('Xvfb exited during start-up');
    }),
    new Promise((_, reject) => setTimeout(() => reject(new Error('Xvfb named no display within 10 s')), 10000).unref()),
  ]);
  return { display, stop: () => stopChild(child, exited) };
}

async function launchWebKit() {
  const xvfb = await startXvfb();
  const drivers = new Set();
  return {
    // WebKitWebDriver holds one session at a time, so every tab has its own driver and with it
    // its own MiniBrowser process, whose automation session keeps its data in memory only.
    async open(url) {
      const port = await freePort();
      const child = spawn(webkitDriverPath, [`--port=${port}`, '--host=127.0.0.1'], {
        env: { ...process.env, DISPLAY: xvfb.display },
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      const exited = new Promise((resolve) => child.once('exit', resolve));
      let log = '';
      child.stderr.on('data', (d) => {
        log = (log + d).slice(-4000);
      });
      const stop = () => stopChild(child, exited);
      drivers.add(stop);
      await waitForPort(port, 15000, exited, 'WebKitWebDriver');
      const caps = new Capabilities({
        browserName: 'MiniBrowser',
        'webkitgtk:browserOptions': { binary: miniBrowserPath, args: ['--automation'] },
      });
      const driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build();
      await driver.manage().setTimeouts({ script: 30000, pageLoad: 30000, implicit: 0 });
      await driver.manage().window().setRect(VIEWPORT);
      const find = (sel) => driver.findElement(By.css(sel));
      const tab = finishTab({
        engine: 'webkit',
        problems: [],
        goto: (u) => driver.get(u),
        reload: () => driver.navigate().refresh(),
        // Classic WebDriver runs a function body; a returned promise is awaited by the driver.
        eval: (fn, arg) => driver.executeScript(`return (${fn.toString()})(arguments[0]);`, arg),
        async fill(sel, text) {
          if (text.length > TYPE_LIMIT) {
            await driver.executeScript(`(${setValue.toString()})(arguments[0], arguments[1]);`, sel, text);
            return;
          }
          const field = await find(sel);
          await field.clear();
          await field.sendKeys(text);
        },
        click: async (sel) => (await find(sel)).click(),
        pressEnter: async (sel) => (await find(sel)).sendKeys(Key.ENTER),
        screenshot: async (name) =>
          fs.writeFileSync(
            path.join(artifactDir('engines'), `${name}.png`),
            Buffer.from(await driver.takeScreenshot(), 'base64')
          ),
        async close() {
          try {
            await driver.quit();
          } finally {
            await stop();
            drivers.delete(stop);
          }
        },
        driverLog: () => log,
      });
      await tab.goto(url);
      return tab;
    },
    async close() {
      await Promise.all([...drivers].map((stop) => stop()));
      await xvfb.stop();
    },
  };
}

const launchers = { chromium: launchChromium, firefox: launchFirefox, webkit: launchWebKit };

/**
 * Launches an engine; `open(url)` then gives a tab with storage of its own.
 * @param {'chromium'|'firefox'|'webkit'} name
 * @returns {Promise<{name: string, open: (url: string) => Promise<Tab>, close: () => Promise<void>}>}
 */
export async function launchEngine(name) {
  const engine = await launchers[name]();
  return { name, ...engine };
}

/**
 * Launches engines on first use and closes all of them at the end, so a file that needs two
 * engines for one test and a third for another starts each once.
 */
export function enginePool() {
  const started = new Map();
  return {
    get(name) {
      if (!started.has(name)) started.set(name, launchEngine(name));
      return started.get(name);
    },
    async close() {
      const all = await Promise.allSettled(started.values());
      await Promise.all(all.filter((r) => r.status === 'fulfilled').map((r) => r.value.close().catch(() => {})));
      started.clear();
    },
  };
}
