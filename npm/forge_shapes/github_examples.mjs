// Prints, as one JSON object, the example answer GitHub's published REST
// description gives for each operation named in the JSON array of the file
// named first, as "METHOD /path/{param}" (the first example of the 200
// answer, or of the 201 answer of an operation that creates).
import { readFileSync } from 'node:fs';

import { api, resolve } from './openapi.mjs';

const out = {};
for (const name of JSON.parse(readFileSync(process.argv[2], 'utf8'))) {
  const [method, path] = name.split(' ');
  const operation = api.paths[path]?.[method.toLowerCase()];
  if (!operation) throw new Error(`no operation ${name}`);
  const answer = resolve(operation.responses['200'] ?? operation.responses['201']);
  const examples = answer?.content?.['application/json']?.examples;
  if (!examples) throw new Error(`no example for ${name}`);
  const first = resolve(Object.values(examples)[0]);
  out[name] = first.value;
}
process.stdout.write(JSON.stringify(out));
