// What a test needs from the machine (a build output, a program, root), and the one rule for a
// need that is not met: a person's run skips the test and says what is missing; `make test` (and
// so CI) sets QM_REQUIRE_ALL=1, and there a missing need fails the test and names it, since
// node:test would count the skip as a pass.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

/** True under `make test` and `make test-release`, which run every test or fail. */
export const requireAll = process.env.QM_REQUIRE_ALL === '1';

/**
 * node:test's `skip` option from the needs of a suite or test: each need is false when met, else
 * the text of what is missing (from the helpers below).
 * @param {...(string|false)} needs
 * @returns {string|false} false when every need is met; else the first unmet one
 * @throws {Error} under QM_REQUIRE_ALL=1 when a need is unmet: the test file fails, naming it
 */
export function gate(...needs) {
  const unmet = needs.find(Boolean);
  if (!unmet) return false;
  if (requireAll) throw new Error(`${unmet}; make test (QM_REQUIRE_ALL=1) runs every test, so this is a failure`);
  return unmet;
}

/**
 * The same rule inside a running test: false when every need is met; otherwise skips the test
 * (and the caller returns), or under QM_REQUIRE_ALL=1 fails it.
 * @param {import('node:test').TestContext} t
 * @param {...(string|false)} needs
 * @returns {boolean} true when the test must stop here
 */
export function skipUnmet(t, ...needs) {
  const unmet = gate(...needs);
  if (unmet) t.skip(unmet);
  return Boolean(unmet);
}

/** @returns {string|false} unmet when the file does not exist */
export function builtFile(file, what) {
  return fs.existsSync(file) ? false : `${what} is not built (${file})`;
}

/** True when the program is on PATH. */
export function onPath(program) {
  try {
    execFileSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

/** @returns {string|false} unmet when the program is not on PATH */
export function installed(program, debianPackage) {
  return onPath(program)
    ? false
    : `${program} is not installed (Debian package ${debianPackage}; scripts/bootstrap installs it)`;
}

/** @returns {string|false} unmet unless this process runs as root */
export function asRoot(what) {
  return process.getuid() === 0 ? false : `${what} needs root`;
}
