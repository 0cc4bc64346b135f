// Validates a HAR file with har-validator: exit 0 when valid, 1 with the
// validator's errors on standard error when not.
// Usage: node validate-har.js HAR_VALIDATOR_DIRECTORY FILE
'use strict';
const fs = require('fs');
const [validatorDirectory, file] = process.argv.slice(2);
const validator = require(validatorDirectory);
let archive;
try {
  archive = JSON.parse(fs.readFileSync(file, 'utf8'));
} catch (error) {
  console.error('not JSON: ' + error.message);
  process.exit(1);
}
validator.har(archive).then(
    () => process.exit(0),
    (error) => {
      console.error(JSON.stringify(error.errors || error.message));
      process.exit(1);
    });
