// A typed client for the LarkpinAudioHost engine: starts it as a child process, speaks
// protocol 6 with it (every answer carries its request's id, every refusal a code), gives a
// promise per command and the engine's events as an emitter or an async iterator.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { EventEmitter, on } from "node:events";
import { createInterface } from "node:readline";

import type {
  CommandMap,
  EngineEvent,
  EventMap,
  HelloEvent,
  LoadedEvent,
  PreloadedEvent,
  RequestErrorCode,
  StateEvent,
} from "./protocol.generated.js";

export * from "./protocol.generated.js";

/** The protocol generation this client speaks. */
export const protocolGeneration = 6;

export interface EngineOptions {
  /** Path of the LarkpinAudioHost binary (default: "LarkpinAudioHost" on the PATH). */
  binary?: string;
  /** Extra environment for the engine, e.g. { JACK_DEFAULT_SERVER: "name" }. */
  env?: NodeJS.ProcessEnv;
  /** How the application names itself in "hello" (echoed in the answer). */
  client?: string;
  /** How long "hello" may take (the engine opens its audio device first); default 20 s. */
  startTimeoutMs?: number;
}

/** A command refused by the engine ("request-error") or a load that failed ("error"). */
export class EngineError extends Error {
  constructor(
    message: string,
    /** The refusal's code, or a load's failure code ("http-status", "cancelled", …). */
    readonly code: RequestErrorCode | NonNullable<EventMap["error"]["code"]> | "engine-exited",
    /** The event that said so (absent when the engine exited). */
    readonly event?: EngineEvent,
  ) {
    super(message);
    this.name = "EngineError";
  }
}

type CommandWithoutId<A extends keyof CommandMap> = Omit<CommandMap[A], "requestId" | "action">;

interface Pending {
  resolve: (event: EngineEvent) => void;
  reject: (error: Error) => void;
  // Which events with this request id end the request (others, e.g. "loadprogress", do not).
  isFinal: (event: EngineEvent) => boolean;
}

/** The answers of the commands, by action. */
export interface AnswerMap {
  hello: HelloEvent;
  load: LoadedEvent;
  preload: PreloadedEvent;
  play: EventMap["play"];
  pause: EventMap["pause"];
  stop: EventMap["pause"];
  seek: EventMap["seeked"];
  rate: EventMap["ratechange"];
  volume: EventMap["volumechange"];
  loop: EventMap["loopchange"];
  pitch: EventMap["pitchchange"];
  "get-state": StateEvent;
  "state-options": EventMap["state-options"];
  ping: EventMap["pong"];
  cancel: EventMap["cancelled"];
  "input-devices": EventMap["input-devices"];
  "input-routing": EventMap["input-routing"];
  "output-device": EventMap["output-device-selected"];
  "input-start": EventMap["input-started"];
  "input-stop": EventMap["input-stopped"];
  "latency-test": EventMap["latency-test"];
  "cabinet-ir": EventMap["cabinet-ir"];
}

// EventEmitter treats an "error" event without listener as fatal, so the protocol's "error"
// (a failed load) is emitted as "load-error".
function channelOf(type: string): string {
  return type === "error" ? "load-error" : type;
}

function requestIdOf(event: EngineEvent): string | undefined {
  return "requestId" in event && typeof event.requestId === "string" ? event.requestId : undefined;
}

/**
 * One running engine. Events: "event" (every event), and each event type by its name
 * ("state", "loadprogress", "input-analysis", …; a failed load's "error" as "load-error");
 * "exit" when the process ends; "stderr" with the engine's standard error.
 */
export class LarkpinEngine extends EventEmitter {
  /** The engine's answer to the opening "hello" (protocol, lists, JACK client name). */
  hello!: HelloEvent;

  private readonly child: ChildProcessWithoutNullStreams;
  private readonly pending = new Map<string, Pending>();
  private nextId = 1;
  private exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  private hasExited = false;

  private constructor(child: ChildProcessWithoutNullStreams) {
    super();
    this.child = child;
    this.exited = new Promise((resolve) => {
      child.on("exit", (code, signal) => {
        this.hasExited = true;
        for (const [, request] of this.pending)
          request.reject(new EngineError("The engine exited before answering.", "engine-exited"));
        this.pending.clear();
        this.emit("exit", { code, signal });
        resolve({ code, signal });
      });
    });
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (text: string) => this.emit("stderr", text));
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => this.receive(line));
  }

  /** Starts the engine and opts into protocol 6; resolves once "hello" is answered. */
  static async start(options: EngineOptions = {}): Promise<LarkpinEngine> {
    const child = spawn(options.binary ?? "LarkpinAudioHost", [], {
      env: { ...process.env, ...options.env },
      stdio: ["pipe", "pipe", "pipe"],
    });
    const engine = new LarkpinEngine(child);
    await new Promise<void>((resolve, reject) => {
      child.once("spawn", () => resolve());
      child.once("error", reject);
    });
    const timeout = options.startTimeoutMs ?? 20000;
    let timer: NodeJS.Timeout | undefined;
    try {
      engine.hello = await Promise.race([
        engine.request("hello", { protocol: protocolGeneration, client: options.client ?? "larkpin-audio-host-client" }),
        new Promise<never>((_, reject) => {
          timer = setTimeout(() => reject(new Error(`The engine did not answer "hello" within ${timeout} ms.`)), timeout);
        }),
      ]);
    } catch (error) {
      child.kill("SIGKILL");
      throw error;
    } finally {
      clearTimeout(timer);
    }
    if (engine.hello.protocol < protocolGeneration) {
      await engine.shutdown();
      throw new Error(`The engine speaks protocol ${engine.hello.protocol}; this client needs ${protocolGeneration}.`);
    }
    return engine;
  }

  /** The engine process's id. */
  get pid(): number | undefined {
    return this.child.pid;
  }

  /**
   * Sends a command and resolves with its answer (matched by its request id); rejects with an
   * EngineError when the engine refuses it or a load fails.
   */
  request<A extends keyof AnswerMap>(action: A, members: CommandWithoutId<A & keyof CommandMap> = {} as never, requestId?: string): Promise<AnswerMap[A]> {
    const id = requestId ?? `c${this.nextId++}`;
    const answer = new Promise<EngineEvent>((resolve, reject) => {
      this.pending.set(id, { resolve, reject, isFinal: (event) => event.type !== "loadprogress" });
    });
    this.send({ ...members, action, requestId: id });
    return answer as Promise<AnswerMap[A]>;
  }

  /**
   * Sends a command that has no answer of its own when taken ("input-configure"): resolves
   * once a later "get-state" is answered, rejects when the command was refused before it.
   */
  async sendWithoutAnswer<A extends keyof CommandMap>(action: A, members: CommandWithoutId<A>): Promise<void> {
    const id = `c${this.nextId++}`;
    const refused = new Promise<EngineEvent>((resolve, reject) => {
      this.pending.set(id, { resolve, reject, isFinal: () => true });
    });
    this.send({ ...members, action, requestId: id });
    const fence = this.request("get-state");
    const first = await Promise.race([refused, fence.then(() => undefined)]);
    this.pending.delete(id);
    if (first !== undefined)
      throw new EngineError("Unexpected answer.", "invalid-value", first);
  }

  // The command methods, each resolving with the command's answer.
  load(sessionId: string, url: string, options: { background?: boolean; requestId?: string } = {}) {
    return this.request("load", { sessionId, url, background: options.background ?? false }, options.requestId);
  }
  /** Switches to the file "preload" fetched for this session id. */
  loadPreloaded(sessionId: string, requestId?: string) {
    return this.request("load", { sessionId }, requestId);
  }
  preload(sessionId: string, url: string, requestId?: string) {
    return this.request("preload", { sessionId, url }, requestId);
  }
  /** Cancels the running command sent with `targetRequestId`; that command's promise rejects with code "cancelled". */
  cancel(targetRequestId: string) {
    return this.request("cancel", { target: targetRequestId });
  }
  play() { return this.request("play"); }
  pause() { return this.request("pause"); }
  stop() { return this.request("stop"); }
  seek(seconds: number) { return this.request("seek", { value: seconds }); }
  rate(value: number) { return this.request("rate", { value }); }
  volume(value: number) { return this.request("volume", { value }); }
  loop(start: number, end: number) { return this.request("loop", { start, end }); }
  pitch(semitones: number) { return this.request("pitch", { value: semitones }); }
  getState() { return this.request("get-state"); }
  stateOptions(intervalMs: number, whilePaused: "always" | "changes" = "always") {
    return this.request("state-options", { intervalMs, whilePaused });
  }
  ping() { return this.request("ping"); }

  /** The engine's events as an async iterator, of one type or all; ends when the engine exits. */
  async *events<T extends keyof EventMap>(type?: T): AsyncGenerator<T extends keyof EventMap ? EventMap[T] : EngineEvent> {
    const controller = new AbortController();
    this.once("exit", () => controller.abort());
    try {
      for await (const [event] of on(this, type === undefined ? "event" : channelOf(type), { signal: controller.signal }))
        yield event;
    } catch (error) {
      if ((error as Error).name !== "AbortError")
        throw error;
    }
  }

  /** Ends the engine: "quit", then SIGTERM when it has not exited after `graceMs`, then SIGKILL. */
  async shutdown(graceMs = 3000): Promise<{ code: number | null; signal: NodeJS.Signals | null }> {
    if (!this.hasExited) {
      if (this.child.stdin.writable)
        this.child.stdin.write(JSON.stringify({ action: "quit" }) + "\n");
      this.child.stdin.end();
      const escalate = async (signal: NodeJS.Signals) => {
        const timedOut = await Promise.race([
          this.exited.then(() => false),
          new Promise<boolean>((resolve) => setTimeout(() => resolve(true), graceMs).unref()),
        ]);
        if (timedOut && !this.hasExited)
          this.child.kill(signal);
      };
      await escalate("SIGTERM");
      await escalate("SIGKILL");
    }
    return this.exited;
  }

  private send(command: Record<string, unknown>) {
    this.child.stdin.write(JSON.stringify(command) + "\n");
  }

  private receive(line: string) {
    let event: EngineEvent;
    try {
      event = JSON.parse(line) as EngineEvent;
    } catch {
      this.emit("stderr", `not an event: ${line}\n`);
      return;
    }
    const id = requestIdOf(event);
    const request = id !== undefined ? this.pending.get(id) : undefined;
    if (request !== undefined && request.isFinal(event)) {
      this.pending.delete(id!);
      if (event.type === "request-error" || event.type === "error")
        request.reject(new EngineError(event.message, event.code ?? "invalid-value", event));
      else
        request.resolve(event);
    }
    this.emit("event", event);
    this.emit(channelOf(event.type), event);
  }
}
