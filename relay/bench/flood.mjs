// Latency for everyone else while one pair floods the relay with 1-byte text
// frames (which the relay reads and drops, writing nothing): p50/p99 of a
// second pair's 100-byte round trip and of a fresh GET /app. Prints figures;
// bounded by SECONDS (default 5) and SAMPLES (default 200) of each.
//
//   node relay/bench/flood.mjs [path/to/quillmar-relay]
import { startRelay, pair, frame, timedGet, roundTrip, sleep } from '../../tests/relay/attack-lib.mjs';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const seconds = Number(process.env.SECONDS || 5);
const samples = Number(process.env.SAMPLES || 200);
if (process.argv[2]) process.env.QM_RELAY = process.argv[2];

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qm-floodbench-'));
fs.writeFileSync(path.join(dir, 'app.html'), '<!doctype html><title>app</title>\n'.repeat(200));
const relay = await startRelay([`-dir=${dir}`]);
try {
  const flooder = await pair(relay.port, 'flood');
  const other = await pair(relay.port, 'calm');
  const chunk = Buffer.concat(Array(Number(process.env.FRAMES || 262144)).fill(frame(1, 'x')));
  let flooding = true, sent = 0;
  const pump = (async () => {
    while (flooding && !flooder.a.ended) {
      if (!(await flooder.a.write(chunk))) break;
      sent += chunk.length / 7;
    }
  })();
  await sleep(300);
  const gets = [], trips = [];
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline && (gets.length < samples || trips.length < samples)) {
    if (gets.length < samples) {
      const g = await timedGet(relay.port, '/app');
      if (g.res?.status !== 200) throw new Error('GET failed during the flood');
      gets.push(g.ms);
    }
    if (trips.length < samples) {
      const rt = await roundTrip(other);
      if (rt === null) throw new Error('round trip failed during the flood');
      trips.push(rt);
    }
  }
  flooding = false;
  await pump;
  const pct = (xs, p) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
  const show = (name, xs) => console.log(`${name}: n=${xs.length} p50=${pct(xs, 0.5).toFixed(2)} ms p99=${pct(xs, 0.99).toFixed(2)} ms max=${Math.max(...xs).toFixed(2)} ms`);
  console.log(`flood: ${sent} one-byte text frames sent during the run`);
  show('second pair 100-byte round trip', trips);
  show('fresh GET /app', gets);
  for (const c of [flooder.a, flooder.b, other.a, other.b]) c.destroy();
} finally {
  await relay.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
