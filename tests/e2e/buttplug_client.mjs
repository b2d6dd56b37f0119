// A game as the helper's Buttplug server meets it: the published Buttplug client library connects,
// finds the toy the web app announced, vibrates it, stops it and disconnects.
//
// Usage: node buttplug_client.mjs <npm prefix holding node_modules/buttplug> <ws url> <device name>
import { createRequire } from 'node:module';
import path from 'node:path';

const [prefix, url, wanted] = process.argv.slice(2);
const require = createRequire(path.join(prefix, 'package.json'));
const { ButtplugClient, ButtplugNodeWebsocketClientConnector } = require('buttplug');

function fail(why) {
  console.log(`FAIL ${why}`);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 20000).unref();

try {
  const client = new ButtplugClient('e2e game');
  await client.connect(new ButtplugNodeWebsocketClientConnector(url));
  console.log('connected');
  const device = client.devices.find((d) => d.name === wanted);
  if (!device) fail(`no device named ${wanted} among [${client.devices.map((d) => d.name).join(', ')}]`);
  console.log(`device ${device.index} ${device.name} vibrators ${device.vibrateAttributes.length}`);
  await device.vibrate(0.5);
  console.log('vibrated');
  await device.stop();
  console.log('stopped');
  await client.disconnect();
  console.log('disconnected');
  process.exit(0);
} catch (error) {
  fail(error && error.message ? error.message : String(error));
}
