// Sends one OSC bundle over UDP with the npm "osc" package: its time tag lies
// DELAY seconds ahead, its messages are the ADDRESS arguments in order (each
// with no argument). Prints the system-clock time it was due, in seconds
// since 1970, once sent.
//
//   node timed_bundle.js PORT DELAY ADDRESS...
"use strict";
const osc = require("osc");

const [port, delay, ...addresses] = process.argv.slice(2);
const due = Date.now() / 1000 + Number(delay);
const udp = new osc.UDPPort({ localAddress: "127.0.0.1", localPort: 0, metadata: true });
udp.on("ready", () => {
  udp.send(
    {
      timeTag: osc.timeTag(0, due * 1000),
      packets: addresses.map((address) => ({ address, args: [] })),
    },
    "127.0.0.1",
    Number(port)
  );
  console.log(due.toFixed(6));
  // The send completes asynchronously; closing at once could cut it.
  setTimeout(() => udp.close(), 200);
});
udp.on("error", (e) => {
  console.error(e.message);
  process.exit(1);
});
udp.open();
