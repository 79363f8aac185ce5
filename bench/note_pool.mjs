// Pools of note documents for the export and reader benchmarks, written with the
// Automerge implementation the differential test installs
// (automerge/tests/fixtures/gen/setup.sh); deterministic from the seed.
//
//   node bench/note_pool.mjs write OUT_DIR KIND COUNT [SEED]
//   node bench/note_pool.mjs time OUT_DIR [ROUNDS]
//
// KIND "typed": histories typed in bursts (log-uniform 200 to 3,000 changes, many
// of one keystroke, with backspaces, cursor jumps and cut selections); a quarter of
// the notes are shared by two or three actors who edit in turns and mostly, not
// always, merge before their turn. A fifth of the single-actor notes are stored as
// a saved document followed by the changes made since, as apps append them.
// KIND "one-change": 1 to 8 KB of text in the one change that creates the note.
//
// write: OUT_DIR/NNNN.automerge (the note's document, its text a markdown note with
// front matter), OUT_DIR/NNNN.snapshot.automerge (an earlier state of the same note)
// and OUT_DIR/manifest.tsv, one line per document:
//   file  changes  characters (code points)  text bytes (UTF-8)  document bytes
// time: load + text of every document of the pool with the reference, best of
// ROUNDS passes over the pool in CPU time, printed as "reference pool: MS ms".
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const require = createRequire(new URL("../automerge/tests/fixtures/gen/package.json", import.meta.url));
const A = require("@automerge/automerge");

const [mode, outDir, ...rest] = process.argv.slice(2);

function rng(s) {
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = ["the", "vault", "note", "plan", "draft", "ideas", "meeting", "café", "budget", "list",
  "Ångström", "weekly", "review", "project", "naïve", "über", "todo", "done", "later", "日本",
  "and", "with", "for", "next", "call", "check", "send", "before", "Friday", "numbers"];
const STEMS = ["Meeting notes", "Plan: Q1", "Ideas", "Café list", "Daily log", "Reading [books]",
  "Groceries", "Trip to Ångström", "todo", "Journal"];

function writePool(kind, count, seed) {
  const rand = rng(seed);
  const int = (n) => Math.floor(rand() * n);
  const pick = (xs) => xs[int(xs.length)];
  const actor = (note, k) => ((seed * 65536 + note) >>> 0).toString(16).padStart(8, "0") +
    k.toString(16).padStart(2, "0") + "0".repeat(22);
  const word = () => pick(WORDS);
  const words = (n) => Array.from({ length: n }, word).join(" ");
  const paragraph = (bytes) => {
    let s = "";
    while (Buffer.byteLength(s) < bytes) s += (rand() < 0.1 ? "\n" : rand() < 0.05 ? "\n- " : " ") + word();
    return s;
  };
  const head = (i) => {
    const date = new Date(Date.UTC(2024, 0, 1) + i * 86_400_000 * 0.37);
    return `---\ntitle: ${pick(STEMS)} ${i}\nfolder: Area ${i % 7}/Topic ${i % 31}\n` +
      `updated: ${date.toISOString().slice(0, 19)}Z\n---\n`;
  };

  const manifest = [];
  const record = (file, bytes, changes) => {
    fs.writeFileSync(path.join(outDir, file), bytes);
    const h = A.getBackend(A.load(bytes));
    const text = h.text(h.getWithType("_root", "text")[1]);
    manifest.push([file, changes, [...text].length, Buffer.byteLength(text), bytes.length].join("\t"));
  };

  for (let i = 0; i < count; i++) {
    const name = String(i).padStart(4, "0");
    if (kind === "one-change") {
      const text = head(i) + paragraph(1000 + int(7000));
      const earlier = head(i) + paragraph(500 + int(3500));
      record(`${name}.automerge`, A.save(A.from({ text }, { actor: actor(i, 0) })), 1);
      record(`${name}.snapshot.automerge`, A.save(A.from({ text: earlier }, { actor: actor(i, 0) })), 1);
      continue;
    }
    const actors = rand() < 0.25 ? 2 + int(2) : 1;
    const target = Math.round(200 * Math.exp(rand() * Math.log(15)));
    const headText = head(i);
    const headLen = headText.length;  // ASCII: UTF-16 units and code points agree
    let first = A.from({ text: "" }, { actor: actor(i, 0) });
    first = A.change(first, (d) => A.splice(d, ["text"], 0, 0, headText));
    const docs = [first];
    for (let k = 1; k < actors; k++) docs.push(A.clone(first, { actor: actor(i, k) }));
    let changes = 2;
    const snapshotAt = Math.floor(target * (0.5 + 0.4 * rand()));
    const savedAt = actors === 1 && rand() < 0.2 ? Math.floor(target * (0.6 + 0.3 * rand())) : -1;
    let snapshot = null, saved = null;
    while (changes < target) {
      const a = int(actors);
      if (actors > 1 && rand() < 0.8) {
        for (let b = 0; b < actors; b++) if (b !== a) docs[a] = A.merge(docs[a], A.clone(docs[b]));
      }
      let len = docs[a].text.length;
      let cursor = len > headLen && rand() < 0.3 ? headLen + int(len - headLen + 1) : len;
      const session = 20 + int(180);
      for (let s = 0; s < session && changes < target; s++, changes++) {
        const r = rand();
        docs[a] = A.change(docs[a], (d) => {
          if (r < 0.8 || cursor === headLen) {
            // A keystroke, a word or a few words typed before the editor saved.
            const t = rand() < 0.5 ? (rand() < 0.15 ? "\n" : pick("etaoin shrdlu".split(""))) :
              " " + words(1 + int(rand() < 0.8 ? 1 : 6));
            A.splice(d, ["text"], cursor, 0, t);
            cursor += t.length;
            len += t.length;
          } else if (r < 0.95) {
            const n = Math.min(1 + int(8), cursor - headLen);  // backspaces
            A.splice(d, ["text"], cursor - n, n);
            cursor -= n;
            len -= n;
          } else {
            // A cut selection somewhere in the body; the cursor stays there.
            const at = headLen + int(len - headLen);
            const n = Math.min(1 + int(60), len - at);
            A.splice(d, ["text"], at, n);
            cursor = at;
            len -= n;
          }
        });
        if (changes === snapshotAt) snapshot = A.save(docs[a]);
        if (changes === savedAt) saved = A.clone(docs[0]);
      }
    }
    let final = docs[0];
    for (let b = 1; b < actors; b++) final = A.merge(final, A.clone(docs[b]));
    const total = A.getAllChanges(final).length;
    let bytes = A.save(final);
    if (saved) {
      bytes = Buffer.concat([A.save(saved), ...A.getChanges(saved, final)].map((p) => Buffer.from(p)));
    }
    record(`${name}.automerge`, bytes, total);
    snapshot ??= A.save(docs[0]);
    record(`${name}.snapshot.automerge`, snapshot, A.getAllChanges(A.load(snapshot)).length);
  }
  fs.writeFileSync(path.join(outDir, "manifest.tsv"), manifest.join("\n") + "\n");
}

function timePool(rounds) {
  const files = fs.readFileSync(path.join(outDir, "manifest.tsv"), "utf8").trim().split("\n")
    .map((line) => fs.readFileSync(path.join(outDir, line.split("\t")[0])));
  let best = Infinity;
  for (let r = 0; r < rounds; r++) {
    const t0 = process.cpuUsage();
    for (const bytes of files) {
      const h = A.getBackend(A.load(bytes));
      h.text(h.getWithType("_root", "text")[1]);
    }
    const t = process.cpuUsage(t0);
    best = Math.min(best, (t.user + t.system) / 1000);
  }
  console.log(`reference pool: ${best.toFixed(1)} ms (best of ${rounds}), ${files.length} documents`);
}

if (mode === "write" && outDir && ["typed", "one-change"].includes(rest[0])) {
  fs.mkdirSync(outDir, { recursive: true });
  writePool(rest[0], Number(rest[1] ?? 100), Number(rest[2] ?? 1) >>> 0);
} else if (mode === "time" && outDir) {
  timePool(Number(rest[0] ?? 3));
} else {
  console.error("usage: note_pool.mjs write OUT_DIR typed|one-change COUNT [SEED] | time OUT_DIR [ROUNDS]");
  process.exit(2);
}
