'use strict';
// Runs the original pose graph on TensorFlow.js's plain JavaScript CPU backend,
// independently of the ONNX conversion.
// Usage: node run_reference.js MODEL_JSON INPUT_RGB HEIGHT WIDTH OUT_JSON [NODE ...]
// INPUT_RGB holds HEIGHT*WIDTH*3 bytes, row by row, R G B per pixel. OUT_JSON
// receives {name: {shape, data}} for the graph output, or for the named nodes.
const fs = require('fs');
const path = require('path');
const tf = require('@tensorflow/tfjs-core');
require('@tensorflow/tfjs-backend-cpu');
const tfconv = require('@tensorflow/tfjs-converter');

async function main() {
  const [modelJson, inputPath, hArg, wArg, outPath, ...nodes] = process.argv.slice(2);
  if (!outPath) throw new Error('usage: run_reference.js MODEL_JSON INPUT_RGB HEIGHT WIDTH OUT_JSON [NODE ...]');
  await tf.setBackend('cpu');
  const json = JSON.parse(fs.readFileSync(modelJson, 'utf8'));
  const buffers = [];
  const manifestWeights = [];
  for (const group of json.weightsManifest) {
    for (const p of group.paths) buffers.push(fs.readFileSync(path.join(path.dirname(modelJson), p)));
    manifestWeights.push(...group.weights);
  }
  const all = Buffer.concat(buffers);
  const weightData = all.buffer.slice(all.byteOffset, all.byteOffset + all.byteLength);
  const model = await tfconv.loadGraphModel(tf.io.fromMemory({
    modelTopology: json.modelTopology,
    format: json.format,
    generatedBy: json.generatedBy,
    convertedBy: json.convertedBy,
    signature: json.signature,
    weightSpecs: manifestWeights,
    weightData,
  }));
  const h = Number(hArg);
  const w = Number(wArg);
  const bytes = fs.readFileSync(inputPath);
  if (!(h > 0 && w > 0) || bytes.length !== h * w * 3) {
    throw new Error(`input holds ${bytes.length} bytes, expected ${h} x ${w} x 3`);
  }
  const input = tf.tensor4d(Int32Array.from(bytes), [1, h, w, 3], 'int32');
  const outputs = nodes.length ? await model.executeAsync(input, nodes) : await model.executeAsync(input);
  const list = Array.isArray(outputs) ? outputs : [outputs];
  const result = {};
  list.forEach((t, i) => {
    result[nodes.length ? nodes[i] : 'output'] = { shape: t.shape, data: Array.from(t.dataSync()) };
  });
  fs.writeFileSync(outPath, JSON.stringify(result));
}

main().catch((e) => {
  process.stderr.write(`run_reference: ${e.stack || e}\n`);
  process.exit(1);
});
