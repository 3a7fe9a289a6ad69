#!/usr/bin/env node
// A parent of ostrel-ear in Node.js, with nothing but child_process and
// readline: list -> watch -> start -> stop -> quit, matching answers by kind
// as ostrel-ear(1) says (events carry no request id and do not come in the
// order of the commands).
//
//   node examples/parent.js [path/to/ostrel-ear] [seconds to capture]
//
// It captures the first app that plays sound (a likely meeting first), or
// the microphone alone when none does, prints the transcript and ends with
// status 0 when every step got its answer.
'use strict';

const { spawn } = require('node:child_process');
const readline = require('node:readline');

const binary = process.argv[2] || 'ostrel-ear';
const seconds = Number(process.argv[3] || 5);

const ear = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
// Events go to whoever waits for that kind; the rest are printed. Read
// without a pause: a parent that stops reading makes the process wait.
const waiting = [];
const lines = readline.createInterface({ input: ear.stdout });
lines.on('line', (text) => {
  const event = JSON.parse(text);
  const i = waiting.findIndex((w) => w.kinds.includes(event.ev));
  if (i >= 0) {
    waiting.splice(i, 1)[0].resolve(event);
  } else if (event.ev === 'line' && event.final) {
    console.log(`[${event.track} ${event.t.toFixed(2)}] ${event.text}`);
  } else if (event.ev === 'error') {
    console.log(`error (${event.where}): ${event.message}`);
  }
});
const exited = new Promise((resolve) => ear.on('exit', (code) => resolve(code)));

// The next event of one of these kinds.
function next(...kinds) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${kinds.join('/')} in time`)), 60000);
    waiting.push({ kinds, resolve: (e) => { clearTimeout(timer); resolve(e); } });
  });
}

function send(command) {
  ear.stdin.write(JSON.stringify(command) + '\n');
}

async function main() {
  const hello = await next('hello');

  // list: answered by one `apps`. Ostrel Ear lists itself too.
  const answer = next('apps');
  send({ cmd: 'list' });
  const apps = (await answer).apps.filter((a) => a.pid !== hello.pid);
  for (const a of apps) console.log(`app ${a.pid} ${a.name} (${a.bundle})${a.meeting ? ' meeting' : ''}`);

  // watch: silent until the list changes (the list above is the current
  // one); later `apps` are the new list, whoever asked.
  send({ cmd: 'watch' });

  // start: ends in `started`, or in `stopped` (after an `error` or an
  // unsupported locale), never in neither.
  const app = apps.find((a) => a.meeting && a.output) || apps.find((a) => a.output);
  const ended = next('started', 'stopped');
  send(app ? { cmd: 'start', pid: app.pid, locale: 'en_US' } : { cmd: 'start', mode: 'mic', locale: 'en_US' });
  const start = await ended;
  if (start.ev !== 'started') throw new Error('the start failed');
  // finalModel: which model writes the final lines (a second pass over each utterance).
  console.log(`started: ${start.mode}${start.tapped ? ' ' + start.tapped.join(', ') : ''}` +
              (start.finalModel ? ` (finals by ${start.finalModel})` : ''));

  await new Promise((resolve) => setTimeout(resolve, seconds * 1000));

  // stop: the rest of the speech is transcribed, then `stopped`.
  const stopped = next('stopped');
  send({ cmd: 'stop' });
  console.log(`stopped after ${(await stopped).seconds} s`);

  // quit: the process answers what it was sent, then exits with status 0.
  send({ cmd: 'quit' });
  const code = await exited;
  if (code !== 0) throw new Error(`exit status ${code}`);
  console.log('done');
}

main().catch((error) => {
  console.error(error.message);
  ear.kill();
  process.exitCode = 1;
});
