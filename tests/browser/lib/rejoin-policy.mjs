// The page's rejoin decision, taken from web/src/app/reconnect.js itself so that tests can hold it to
// the kinds of failure the real core reports.
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const source = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../../web/src/app/reconnect.js');

/**
 * Runs reconnect.js in a context of its own (its listeners go nowhere) and returns its policy.
 * @returns {(kind: string) => boolean} whether the page tries again after a join failed with that kind
 */
export function loadRejoinPolicy() {
  const ignore = () => {};
  const context = vm.createContext({ window: { addEventListener: ignore }, document: { addEventListener: ignore } });
  return vm.runInContext(`${fs.readFileSync(source, 'utf8')}\n;rejoinWorthTrying`, context, { filename: source });
}
