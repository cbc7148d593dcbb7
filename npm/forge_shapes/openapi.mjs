// GitHub's published REST description (`@octokit/openapi`), read once, and
// the resolution of its "$ref" links.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const file = require.resolve('@octokit/openapi/generated/api.github.com.json');
export const api = JSON.parse(readFileSync(file, 'utf8'));

export function resolve(node) {
  while (node && node.$ref) {
    const parts = node.$ref.replace(/^#\//, '').split('/');
    node = parts.reduce((at, key) => at[key], api);
  }
  return node;
}
