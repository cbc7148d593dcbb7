// Prints, as one JSON object, what GitHub's published REST description lets
// the JSON body of each operation named in the JSON array of the file named
// first hold ("METHOD /path/{param}"): its `properties` and its `required`
// keys.
import { readFileSync } from 'node:fs';

import { api, resolve } from './openapi.mjs';

const out = {};
for (const name of JSON.parse(readFileSync(process.argv[2], 'utf8'))) {
  const [method, path] = name.split(' ');
  const operation = api.paths[path]?.[method.toLowerCase()];
  if (!operation) throw new Error(`no operation ${name}`);
  const schema = resolve(resolve(operation.requestBody)?.content?.['application/json']?.schema);
  if (!schema) throw new Error(`no JSON body for ${name}`);
  out[name] = { properties: Object.keys(schema.properties ?? {}), required: schema.required ?? [] };
}
process.stdout.write(JSON.stringify(out));
