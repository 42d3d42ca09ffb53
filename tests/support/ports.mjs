// Free loopback ports for the scripted runs (no dependencies, so every suite can import it).
import { readFileSync } from 'node:fs';
import net from 'node:net';

// Below this the ports of well-known services crowd; the picks stay above it.
const PICK_FLOOR = 20000;

// Where the system's range for the source ports of outgoing connections begins.
function firstSourcePort() {
  try {
    const first = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    if (Number.isInteger(first) && first > PICK_FLOOR + 1000) return first;
  } catch {}
  return 32768;
}

function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

// `size` consecutive loopback ports that nothing listens on, picked at random below the source
// port range. Such a port is usually handed to another program (frps, the demo platform) to
// listen on later; a port the system picked could meanwhile become the source port of one of the
// run's own connections, and then that listen fails.
export async function freePort(size = 1) {
  const lastFirst = firstSourcePort() - size;
  for (;;) {
    const first = PICK_FLOOR + Math.floor(Math.random() * (lastFirst - PICK_FLOOR + 1));
    let all = true;
    for (let p = first; all && p < first + size; p++) all = await bindable(p);
    if (all) return first;
  }
}
