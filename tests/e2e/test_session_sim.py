"""A whole meeting run over pipes against the binary built on the scripted
simulated platform (tests/e2e/sim/ostrel-ear-sim.cpp): the meeting app plays,
the microphone hears someone, the speech model downloads first, and both
streams come back as transcript lines with their levels."""

import json
import os
import unittest

from ear import EarProcess

SIM_APP_PID = 4242
SIM_OTHER_PID = 4243


def sim_binary():
    path = os.environ.get("OSTREL_EAR_SIM_BINARY")
    if not path:
        raise RuntimeError("OSTREL_EAR_SIM_BINARY is not set (run the test through ctest)")
    return path


class SimulatedMeeting(unittest.TestCase):
    def test_meeting_run_from_list_to_quit(self):
        with EarProcess(binary=sim_binary()) as ear:
            ear.hello()

            ear.send({"cmd": "watch"})
            watched = ear.wait_for("apps")
            ear.send({"cmd": "list"})
            listed = ear.wait_for("apps")
            self.assertEqual(watched, listed)
            apps = {a["pid"]: a for a in listed["apps"]}
            self.assertEqual(set(apps), {SIM_APP_PID, SIM_OTHER_PID})
            self.assertTrue(apps[SIM_APP_PID]["meeting"])
            self.assertFalse(apps[SIM_OTHER_PID]["meeting"])

            ear.send({"cmd": "start", "pid": SIM_APP_PID, "locale": "en_US"})
            before = self.events_until(ear, "started")
            started = before[-1]
            assets = [e for e in before if e["ev"] == "assets"]
            self.assertEqual(assets[0], {"ev": "assets", "progress": 0, "status": "downloading"})
            self.assertEqual(assets[-1], {"ev": "assets", "status": "installed"})
            for e in assets[1:-1]:
                self.assertEqual(e["status"], "downloading")
                self.assertTrue(0 <= e["progress"] <= 1, e)
            self.assertEqual(started, {
                "ev": "started",
                "mode": "meeting",
                "sysFormat": "48000 Hz, 1 ch",
                "tapped": ["Meeting#4242 us.zoom.Zoom"],
                "voiceProcessing": False,
            })

            # Both tracks' final lines, with levels all along.
            during = self.events_until(
                ear, None, lambda seen: {"mic", "sys"} <= {e["track"] for e in seen
                                                          if e["ev"] == "line" and e["final"]})
            ear.send({"cmd": "stop"})
            during += self.events_until(ear, "stopped")
            stopped = during[-1]

            lines = [e for e in before + during if e["ev"] == "line"]
            for e in lines:
                self.assertEqual(set(e), {"ev", "final", "t", "text", "track"})
                self.assertIn(e["track"], ("mic", "sys"))
            finals = {e["track"]: e for e in lines if e["final"]}
            self.assertEqual(finals["mic"]["text"], "good morning everyone")
            self.assertEqual(finals["mic"]["t"], 0.25)  # 12000 frames into the stream
            self.assertEqual(finals["sys"]["text"], "can you hear me")
            self.assertEqual(finals["sys"]["t"], 0.1)

            levels = [e for e in during if e["ev"] == "level"]
            self.assertGreaterEqual(len(levels), 3)
            for e in levels:
                self.assertEqual(set(e), {"ev", "mic", "sys"})
                self.assertTrue(0 <= e["mic"] <= 1 and 0 <= e["sys"] <= 1, e)
            # The tones' peaks: about 0.5 at the microphone, 0.25 from the app.
            self.assertTrue(any(0.45 <= e["mic"] <= 0.5 for e in levels), levels)
            self.assertTrue(any(0.2 <= e["sys"] <= 0.25 for e in levels), levels)

            self.assertEqual(set(stopped), {"ev", "seconds"})
            self.assertGreaterEqual(stopped["seconds"], 1)
            self.assertEqual(stopped["seconds"], round(stopped["seconds"]))

            # Nothing of the session after its stopped; quit ends it all.
            ear.send({"cmd": "quit"})
            self.assertEqual(ear.wait_exit(), 0)
            rest = [line for line in ear.finish()]
            self.assertEqual(rest, [])

    def test_end_of_input_during_a_download_cancels_the_start(self):
        # The download never ends by itself: only cancelling it lets the
        # process go, and it opens nothing for the parent that has gone.
        with EarProcess(binary=sim_binary()) as ear:
            ear.hello()
            ear.send({"cmd": "start", "pid": SIM_APP_PID, "locale": "xx_HOLD"})
            self.assertEqual(ear.read_event(), {"ev": "assets", "progress": 0, "status": "downloading"})
            rest = [json.loads(line) for line in ear.finish()]
            names = [e["ev"] for e in rest if e["ev"] != "assets"]
            self.assertEqual(names, ["error", "stopped"])
            self.assertEqual(rest[-1], {"ev": "stopped", "seconds": rest[-1]["seconds"]})
            self.assertIn("cancelled", [e for e in rest if e["ev"] == "error"][0]["message"])

    def events_until(self, ear, ev, done=None):
        """Events read until one named `ev` (or until `done(seen)` holds),
        that one included."""
        seen = []
        while True:
            event = ear.read_event()
            seen.append(event)
            if ev is not None and event["ev"] == ev:
                return seen
            if done is not None and done(seen):
                return seen
            if event["ev"] == "error":
                self.fail(f"unexpected error: {event}")


if __name__ == "__main__":
    unittest.main()
