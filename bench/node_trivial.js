// The worker's trivial run done by Node.js, for comparison: read the WorkerInput from standard
// input, run the script in a fresh context with console.log collected, call uploadImage and write
// the result line.
"use strict";
const vm = require("vm");

const chunks = [];
process.stdin.on("data", (chunk) => chunks.push(chunk));
process.stdin.on("end", () => {
  const input = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const logs = [];
  const context = vm.createContext({
    console: { log: (...values) => logs.push(values.map(String).join(" ")) },
  });
  vm.runInContext(input.script, context);
  const url = context.uploadImage(input.imageBase64, input.fileName);
  process.stdout.write(JSON.stringify({ type: "result", result: { url: url, logs: logs } }) + "\n");
});
