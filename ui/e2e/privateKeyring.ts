// A private desktop keyring for an end-to-end run: a D-Bus session bus of
// its own (dbus-run-session) with gnome-keyring serving the Secret Service
// on it, its "login" keyring unlocked. The application is pointed at it
// through DBUS_SESSION_BUS_ADDRESS; the bus and the daemon end when the
// keyring is stopped.
//
// The bus starts no service on demand: the window would otherwise have it
// start an accessibility bus (at-spi-bus-launcher, with a bus daemon and a
// registry of its own), which it asks for even with NO_AT_BRIDGE set,
// and which lives on after the run.
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const SCRIPT = `printf '%s\\n' "$DBUS_SESSION_BUS_ADDRESS"
printf '%s' "$VELK_KEYRING_PASSWORD" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
exec cat >/dev/null
`;

const busConfig = (listen: string) => `<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>${listen}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

export interface PrivateKeyring {
  address: string;
  // `secret-tool lookup service S username A`: the stored text, or null.
  lookup(service: string, account: string): string | null;
  stop(): void;
}

export async function startPrivateKeyring(): Promise<PrivateKeyring> {
  const dir = mkdtempSync(join(tmpdir(), 'velk-e2e-keyring-'));
  const home = join(dir, 'home');
  const runtime = join(dir, 'run');
  mkdirSync(join(home, '.local/share'), { recursive: true });
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env: Record<string, string> = { ...(process.env as Record<string, string>) };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_RUNTIME_DIR: runtime,
    VELK_KEYRING_PASSWORD: 'velk-e2e-password',
  });
  const config = join(dir, 'bus.conf');
  writeFileSync(config, busConfig(`unix:dir=${runtime}`));
  const child: ChildProcess = spawn('dbus-run-session', [`--config-file=${config}`, '--', 'sh', '-c', SCRIPT], {
    env,
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  const address = await new Promise<string>((done, fail) => {
    const lines = createInterface({ input: child.stdout! });
    lines.once('line', (line) => {
      lines.close();
      done(line.trim());
    });
    child.once('error', fail);
    child.once('exit', () => fail(new Error('dbus-run-session ended before printing its address')));
  });
  const run = (args: string[]) =>
    execFileSync(args[0], args.slice(1), {
      env: { ...env, DBUS_SESSION_BUS_ADDRESS: address },
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
      timeout: 20_000,
    });

  // Ready once the daemon owns its name and has made "login" the default.
  const deadline = Date.now() + 30_000;
  let last = '';
  for (;;) {
    try {
      const alias = run([
        'gdbus', 'call', '--session', '-d', 'org.freedesktop.secrets', '-o', '/org/freedesktop/secrets',
        '-m', 'org.freedesktop.Secret.Service.ReadAlias', 'default',
      ]);
      if (!alias.includes("'/'")) break;
      last = alias;
    } catch (error) {
      last = String(error); // not up yet
    }
    if (Date.now() > deadline) throw new Error(`gnome-keyring did not come up on the private bus: ${last}`);
    await new Promise((done) => setTimeout(done, 100));
  }

  return {
    address,
    lookup(service, account) {
      try {
        return run(['secret-tool', 'lookup', 'service', service, 'username', account]);
      } catch {
        return null;
      }
    },
    stop() {
      // `cat` sees the end of its input, the script ends, and
      // dbus-run-session stops the bus daemon, which ends the keyring
      // daemon. A signal to dbus-run-session would leave both running.
      child.stdin?.end();
      rmSync(dir, { recursive: true, force: true, maxRetries: 5 });
    },
  };
}
