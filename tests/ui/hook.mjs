// Loaded before the page's node tests (node --import): the page's modules import ./schema.js,
// which the document server makes from the engine's tables; here it is the copy the build wrote
// (SELVO_UI_FIXTURES, else build/ui of the checkout).
import { register } from 'node:module';

register('./schema-loader.mjs', import.meta.url);
