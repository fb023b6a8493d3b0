// Module resolution hooks (registered by generated-register.js): an import of a generated
// interface file loads it from the build folder, so the modules keep their own import lines.
import { fileURLToPath, pathToFileURL } from 'node:url';
import { servedFile } from './generated.js';

export async function resolve(specifier, context, nextResolve) {
  if (context.parentURL?.startsWith('file:') && /^(\.{1,2}\/|\/|file:)/.test(specifier)) {
    const file = fileURLToPath(new URL(specifier, context.parentURL));
    const served = servedFile(file);
    if (served !== file) return { url: pathToFileURL(served).href, shortCircuit: true };
  }
  return nextResolve(specifier, context);
}
