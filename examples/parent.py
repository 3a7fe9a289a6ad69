#!/usr/bin/env python3
"""A parent of ostrel-ear in Python asyncio: list -> watch -> start -> stop ->
quit, matching answers by kind as ostrel-ear(1) says (events carry no
request id and do not come in the order of the commands).

    python3 examples/parent.py [path/to/ostrel-ear] [seconds to capture]

It captures the first app that plays sound (a likely meeting first), or the
microphone alone when none does, prints the transcript and ends with status
0 when every step got its answer.
"""

import asyncio
import json
import sys


class Ear:
    def __init__(self, proc):
        self.proc = proc
        self.waiting = []  # (kinds, future), oldest first
        self.reader = asyncio.create_task(self.read())

    async def read(self):
        # Read without a pause: a parent that stops reading makes the
        # process wait.
        async for raw in self.proc.stdout:
            event = json.loads(raw)
            for entry in self.waiting:
                if event["ev"] in entry[0]:
                    self.waiting.remove(entry)
                    entry[1].set_result(event)
                    break
            else:
                if event["ev"] == "line" and event["final"]:
                    print(f"[{event['track']} {event['t']:.2f}] {event['text']}")
                elif event["ev"] == "error":
                    print(f"error ({event['where']}): {event['message']}")

    def next(self, *kinds):
        """A future for the next event of one of these kinds; ask for it
        before sending the command it answers."""
        future = asyncio.get_running_loop().create_future()
        self.waiting.append((kinds, future))
        return future

    def send(self, command):
        self.proc.stdin.write(json.dumps(command).encode() + b"\n")


async def main(binary, seconds):
    proc = await asyncio.create_subprocess_exec(binary, stdin=asyncio.subprocess.PIPE,
                                                stdout=asyncio.subprocess.PIPE, limit=1 << 22)
    ear = Ear(proc)

    async def answer(future):
        return await asyncio.wait_for(future, 60)

    try:
        hello = await answer(ear.next("hello"))

        # list: answered by one `apps`. Ostrel Ear lists itself too.
        listed = ear.next("apps")
        ear.send({"cmd": "list"})
        apps = [a for a in (await answer(listed))["apps"] if a["pid"] != hello["pid"]]
        for a in apps:
            print(f"app {a['pid']} {a['name']} ({a['bundle']}){' meeting' if a['meeting'] else ''}")

        # watch: silent until the list changes (the list above is the current
        # one); later `apps` are the new list, whoever asked.
        ear.send({"cmd": "watch"})

        # start: ends in `started`, or in `stopped` (after an `error` or an
        # unsupported locale), never in neither.
        app = next((a for a in apps if a["meeting"] and a["output"]), None) or \
            next((a for a in apps if a["output"]), None)
        ended = ear.next("started", "stopped")
        ear.send({"cmd": "start", "pid": app["pid"], "locale": "en_US"} if app
                 else {"cmd": "start", "mode": "mic", "locale": "en_US"})
        start = await answer(ended)
        if start["ev"] != "started":
            raise RuntimeError("the start failed")
        # finalModel: which model writes the final lines (a second pass over
        # each utterance).
        finals = f" (finals by {start['finalModel']})" if "finalModel" in start else ""
        print(f"started: {start['mode']} {', '.join(start.get('tapped', []))}".rstrip() + finals)

        await asyncio.sleep(seconds)

        # stop: the rest of the speech is transcribed, then `stopped`.
        stopped = ear.next("stopped")
        ear.send({"cmd": "stop"})
        print(f"stopped after {(await answer(stopped))['seconds']} s")

        # quit: the process answers what it was sent, then exits with status 0.
        ear.send({"cmd": "quit"})
        code = await asyncio.wait_for(proc.wait(), 60)
        await ear.reader
        if code != 0:
            raise RuntimeError(f"exit status {code}")
        print("done")
        return 0
    except (RuntimeError, asyncio.TimeoutError) as error:
        print(str(error) or "no answer in time", file=sys.stderr)
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
        return 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1] if len(sys.argv) > 1 else "ostrel-ear",
                              float(sys.argv[2]) if len(sys.argv) > 2 else 5)))
