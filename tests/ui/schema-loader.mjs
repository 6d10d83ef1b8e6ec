// Resolves the page's ./schema.js to the build's copy (see hook.mjs).
import path from 'node:path';
import { pathToFileURL, fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const uiDir = pathToFileURL(path.resolve(here, '../../src/ui')).href + '/';
const fixtures = process.env.SELVO_UI_FIXTURES || path.resolve(here, '../../build/ui');

export async function resolve(specifier, context, next) {
  if (specifier === './schema.js' && context.parentURL && context.parentURL.startsWith(uiDir))
    return { url: pathToFileURL(path.join(fixtures, 'schema.js')).href, shortCircuit: true };
  return next(specifier, context);
}
