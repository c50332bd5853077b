// A practice session through the typed client: start the engine on protocol 6, fetch the song,
// preload the next one while it plays, slow it down, follow the position, refuse a bad value,
// switch songs without a second download, and shut down.
//   node dist/examples/session.js <url of this song> <url of the next song>
import { EngineError, LarkpinEngine } from "../src/index.js";

const [songUrl, nextUrl] = process.argv.slice(2);
const engine = await LarkpinEngine.start({
  binary: process.env.LARKPIN_HOST_BINARY ?? "LarkpinAudioHost",
  client: "PracticeApp 1.0",
});
console.log(`engine ${engine.hello.version}, protocol ${engine.hello.protocol}, JACK client ${engine.hello.jackClientName}`);

engine.on("loadprogress", (p) => console.log(`${p.sessionId}: ${p.receivedBytes} of ${p.totalBytes} bytes`));
const song = await engine.load("song-1", songUrl, { background: true });
console.log(`loaded ${song.duration} s of ${song.format} at ${song.sampleRate} Hz`);

const next = engine.preload("song-2", nextUrl);    // fetched while song-1 plays
await engine.rate(0.75);
await engine.play();
await engine.stateOptions(250);                     // four positions a second are enough
for await (const state of engine.events("state")) {
  console.log(`at ${state.currentTime.toFixed(2)} s of ${state.duration} s`);
  if (state.currentTime > 2) break;
}

try {
  await engine.request("rate", { value: "1.5x" });
} catch (error) {
  console.log(`refused: ${(error as EngineError).code}`);   // "invalid-value"
}

await next;
const switched = await engine.loadPreloaded("song-2"); // no second download
console.log(`now ${switched.sessionId}`);
console.log(await engine.shutdown());                  // quit, SIGTERM after a grace period
