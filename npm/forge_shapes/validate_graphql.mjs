// Checks GraphQL documents against GitHub's published schema. Reads a JSON
// array of document texts from the file named first and prints a JSON
// array with the list of error messages of each (empty when it is valid).
import { readFileSync } from 'node:fs';
import { validate } from '@octokit/graphql-schema';

const documents = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = documents.map((text) => validate(text).map((error) => error.message));
process.stdout.write(JSON.stringify(out));
