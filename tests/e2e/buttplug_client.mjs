// A game as the helper's Buttplug server meets it: a published Buttplug client library connects,
// finds the toy the web app announced, vibrates it, stops it and disconnects. Each generation of the
// library has its own API; the steps and the lines printed are the same for all of them.
//
// Usage: node [--experimental-wasm-modules] buttplug_client.mjs <package folder> <ws url> <device name>
// Prints one line per step; a failure prints "FAIL <why>" and exits with 1. A connect that the
// server refuses prints "connect refused: <why>" and exits with 2.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [packageDir, url, wanted] = process.argv.slice(2);
const manifest = JSON.parse(readFileSync(path.join(packageDir, 'package.json'), 'utf8'));
const major = Number(manifest.version.split('.')[0]);

function fail(why) {
  console.log(`FAIL ${why}`);
  process.exit(1);
}
// Only a fault gets here: a library whose connect never returns.
setTimeout(() => fail('timed out'), 60000).unref();

function message(error) {
  return error && error.message ? error.message : String(error);
}

// Version 0 speaks message version 1 through the browser's WebSocket, which node may lack: the ws
// package beside it stands in.
function browserClient() {
  const require = createRequire(path.join(packageDir, 'package.json'));
  globalThis.WebSocket ??= require('ws');
  const lib = require(packageDir);
  const client = new lib.ButtplugClient('e2e game');
  return {
    connect: () => client.Connect(new lib.ButtplugBrowserWebsocketClientConnector(url)),
    devices: async () =>
      client.Devices.map((d) => ({
        name: d.Name,
        index: d.Index,
        vibrators: d.AllowedMessagesObject.VibrateCmd ? d.AllowedMessagesObject.VibrateCmd.FeatureCount : 0,
        vibrate: (level) => d.SendVibrateCmd(level),
        stop: () => d.SendStopDeviceCmd(),
      })),
    disconnect: () => client.Disconnect(),
  };
}

// Version 1 is the protocol's Rust library compiled to WebAssembly behind a thin ES module.
async function wasmClient() {
  const lib = await import(pathToFileURL(path.join(packageDir, manifest.main)).href);
  await lib.buttplugInit();
  const client = new lib.ButtplugClient('e2e game');
  const added = new Promise((resolve) => client.on('deviceadded', resolve));
  return {
    connect: () => client.connect(new lib.ButtplugWebsocketConnectorOptions(url)),
    // The device list comes as announcements after the connect.
    devices: async () => {
      if (client.Devices.length === 0) await added;
      return client.Devices.map((d) => ({
        name: d.Name,
        index: d.Index,
        vibrators: d.messageAttributes(lib.ButtplugDeviceMessageType.VibrateCmd)?.featureCount ?? 0,
        vibrate: (level) => d.vibrate(level),
        stop: () => d.stop(),
      }));
    },
    disconnect: () => client.disconnect(),
  };
}

// Versions 3 and later are TypeScript packages with a node WebSocket connector.
function scriptClient() {
  const require = createRequire(path.join(packageDir, 'package.json'));
  const lib = require(packageDir);
  const client = new lib.ButtplugClient('e2e game');
  return {
    connect: () => client.connect(new lib.ButtplugNodeWebsocketClientConnector(url)),
    devices: async () =>
      client.devices.map((d) => ({
        name: d.name,
        index: d.index,
        vibrators: d.vibrateAttributes ? d.vibrateAttributes.length : 0,
        vibrate: (level) => d.vibrate(level),
        stop: () => d.stop(),
      })),
    disconnect: () => client.disconnect(),
  };
}

try {
  const client = major === 0 ? browserClient() : major === 1 ? await wasmClient() : scriptClient();
  try {
    await client.connect();
  } catch (error) {
    console.log(`connect refused: ${message(error)}`);
    process.exit(2);
  }
  console.log('connected');
  const devices = await client.devices();
  const device = devices.find((d) => d.name === wanted);
  if (!device) fail(`no device named ${wanted} among [${devices.map((d) => d.name).join(', ')}]`);
  console.log(`device ${device.index} ${device.name} vibrators ${device.vibrators}`);
  await device.vibrate(0.5);
  console.log('vibrated');
  await device.stop();
  console.log('stopped');
  await client.disconnect();
  console.log('disconnected');
  process.exit(0);
} catch (error) {
  fail(message(error));
}
