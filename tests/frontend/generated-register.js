// node --import ./tests/frontend/generated-register.js: see generated-hooks.js.
import { register } from 'node:module';

register('./generated-hooks.js', import.meta.url);
