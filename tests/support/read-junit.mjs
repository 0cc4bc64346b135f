// Reads a JUnit XML report with junit2json, as CI systems' importers do, and
// prints what it found as JSON: exit 0 when it parsed, 1 with the reason on
// standard error when not.
// Usage: node read-junit.mjs JUNIT2JSON_DIRECTORY FILE
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [directory, file] = process.argv.slice(2);
const { parse } = await import(pathToFileURL(path.join(directory, 'dist/esm/index.js')).href);
try {
  const report = await parse(fs.readFileSync(file, 'utf8'));
  if (report === undefined || report === null) throw new Error('no report in the file');
  process.stdout.write(JSON.stringify(report));
} catch (error) {
  console.error('not a JUnit report: ' + error.message);
  process.exit(1);
}
