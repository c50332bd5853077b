// The client against the real engine on a JACK dummy server of its own, with a loopback HTTP
// server for the backing tracks.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { EngineError, LarkpinEngine } from "../src/index.js";

const here = dirname(fileURLToPath(import.meta.url));
const repository = join(here, "..", "..", "..", "..");
const binary = process.env.LARKPIN_HOST_BINARY ?? join(repository, "build", "release", "LarkpinAudioHost");

// A 16-bit stereo WAV of a quiet 440 Hz tone.
function wav(seconds: number, rate = 48000): Buffer {
  const frames = Math.round(seconds * rate);
  const data = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; ++i) {
    const sample = Math.round(3000 * Math.sin((2 * Math.PI * 440 * i) / rate));
    data.writeInt16LE(sample, i * 4);
    data.writeInt16LE(sample, i * 4 + 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  return Buffer.concat([header, data]);
}

// Serves /song.wav and /next.wav at once and /slow.wav over about 20 s; counts the requests.
class Files {
  readonly requests = new Map<string, number>();
  private server!: Server;
  private readonly song = wav(3);

  async start() {
    this.server = createServer((request, response) => {
      const path = request.url ?? "";
      this.requests.set(path, (this.requests.get(path) ?? 0) + 1);
      if (path !== "/song.wav" && path !== "/next.wav" && path !== "/slow.wav") {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { "Content-Type": "audio/wav", "Content-Length": this.song.length });
      if (path !== "/slow.wav") {
        response.end(this.song);
        return;
      }
      const piece = Math.ceil(this.song.length / 40);
      let sent = 0;
      const timer = setInterval(() => {
        if (response.destroyed || sent >= this.song.length) {
          clearInterval(timer);
          response.end();
          return;
        }
        response.write(this.song.subarray(sent, sent + piece));
        sent += piece;
      }, 500);
      response.on("close", () => clearInterval(timer));
    });
    await new Promise<void>((resolve) => this.server.listen(0, "127.0.0.1", resolve));
  }

  url(path: string) {
    return `http://127.0.0.1:${(this.server.address() as AddressInfo).port}${path}`;
  }

  stop() {
    this.server.closeAllConnections();
    this.server.close();
  }
}

// A JACK dummy server under a name of its own.
class JackDummy {
  readonly name = `larkpin-node-${process.pid}`;
  private process?: ChildProcess;

  async start() {
    this.process = spawn("jackd", ["-n", this.name, "-d", "dummy", "-r", "48000", "-p", "256", "-C", "2", "-P", "2"], {
      stdio: ["ignore", "pipe", "pipe"],
    });
    let log = "";
    this.process.stdout!.on("data", (text) => (log += text));
    this.process.stderr!.on("data", (text) => (log += text));
    await sleep(1500);
    assert.equal(this.process.exitCode, null, `jackd did not start:\n${log}`);
  }

  async stop() {
    if (!this.process || this.process.exitCode !== null) return;
    const exited = new Promise((resolve) => this.process!.once("exit", resolve));
    this.process.kill("SIGTERM");
    await exited;
  }
}

describe("LarkpinEngine on a JACK dummy server", () => {
  const jack = new JackDummy();
  const files = new Files();
  let engine: LarkpinEngine;

  before(async () => {
    assert.ok(existsSync(binary), `no engine binary at ${binary} (set LARKPIN_HOST_BINARY)`);
    await jack.start();
    await files.start();
    engine = await LarkpinEngine.start({ binary, env: { JACK_DEFAULT_SERVER: jack.name }, client: "node-test 1.0" });
  });

  after(async () => {
    await engine?.shutdown();
    files.stop();
    await jack.stop();
  });

  test("opts into protocol 6 and names its JACK client", () => {
    assert.ok(engine.hello.protocol >= 6);
    assert.equal(engine.hello.client, "node-test 1.0");
    assert.match(engine.hello.jackClientName ?? "", /^LarkpinAudioHost/);
    assert.ok(engine.hello.actions.includes("preload"));
  });

  test("answers each command by its id and plays", async () => {
    const loaded = await engine.load("song", files.url("/song.wav"));
    assert.equal(loaded.type, "loaded");
    assert.equal(loaded.duration, 3);
    assert.equal(loaded.format, ".wav");
    // Sent together, each promise gets its own answer.
    const [rate, volume, pitch] = await Promise.all([engine.rate(0.75), engine.volume(0.5), engine.pitch(-2)]);
    assert.equal(rate.rate, 0.75);
    assert.equal(volume.volume, 0.5);
    assert.equal(pitch.pitch, -2);

    const playing = await engine.play();
    assert.equal(playing.playing, true);
    for await (const state of engine.events("state")) {
      if (state.requestId === undefined && state.currentTime > 0.2) break;
    }
    const state = await engine.getState();
    assert.equal(state.pitch, -2);
    assert.equal(state.looping, false);
    await engine.pause();
  });

  test("a refused value rejects with its code and changes nothing", async () => {
    await assert.rejects(engine.request("rate", { value: "1.5x" }), (error: EngineError) => {
      assert.equal(error.code, "invalid-value");
      return true;
    });
    assert.equal((await engine.getState()).rate, 0.75);
  });

  test("preload fetches the next file once, and load switches to it", async () => {
    const preloaded = await engine.preload("next", files.url("/next.wav"));
    assert.equal(preloaded.sessionId, "next");
    const switched = await engine.loadPreloaded("next");
    assert.equal(switched.sessionId, "next");
    assert.equal(files.requests.get("/next.wav"), 1);
  });

  test("cancel stops a slow download at once", async () => {
    const started = Date.now();
    const load = engine.load("slow", files.url("/slow.wav"), { requestId: "slow-load" });
    await sleep(500);
    const pong = await engine.ping();
    assert.equal(pong.type, "pong");
    const cancelled = engine.cancel("slow-load");
    await assert.rejects(load, (error: EngineError) => error.code === "cancelled");
    assert.equal((await cancelled).target, "slow-load");
    assert.ok(Date.now() - started < 10000);
  });

  test("shutdown quits the engine with status 0", async () => {
    const exit = await engine.shutdown();
    assert.equal(exit.code, 0);
  });
});
