// Where the JavaScript tests find the build outputs; the Makefile sets these.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const nativeBuild = path.resolve(repoRoot, process.env.QM_NATIVE_BUILD || 'build/release');
export const wasmBuild = path.resolve(repoRoot, process.env.QM_WASM_BUILD || 'build/wasm');
export const assetDir = path.resolve(repoRoot, process.env.QM_ASSET_DIR || 'web/static');
