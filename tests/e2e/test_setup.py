"""scripts/setup on simulated desktops: the packages and Whisper models each
task installs, and the sound server a desktop user gets left as it was.
apt-get, dpkg-query, systemctl and python3 (which runs scripts/models) are
stand-ins that keep their state in files; installing a sound server's package
enables its user units globally, as Debian's do, and fetching a model needs
curl."""

import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

UNITS_OF = {
    "pulseaudio": ["pulseaudio.socket", "pulseaudio.service"],
    "pipewire": ["pipewire.socket", "pipewire.service"],
    "pipewire-pulse": ["pipewire-pulse.socket", "pipewire-pulse.service"],
    "wireplumber": ["wireplumber.service"],
}
PULSEAUDIO_DESKTOP = set(UNITS_OF["pulseaudio"])
PIPEWIRE_DESKTOP = set(UNITS_OF["pipewire"] + UNITS_OF["pipewire-pulse"] + UNITS_OF["wireplumber"])

STUBS = {
    "dpkg-query": r"""
        shift 2  # -W -f=...
        for p in "$@"; do grep -qxF "$p" "$STATE/installed" && echo "$p install ok installed"; done; exit 0
        """,
    "apt-get": r"""
        [ "$1" = install ] || exit 0
        for p in "$@"; do
          case "$p" in -*|install) continue ;; esac
          echo "$p" >>"$STATE/installed"; echo "$p" >>"$STATE/new"
          case "$p" in
            pulseaudio) touch "$STATE/units/pulseaudio.socket" "$STATE/units/pulseaudio.service" ;;
            pipewire) touch "$STATE/units/pipewire.socket" "$STATE/units/pipewire.service" ;;
            pipewire-pulse) touch "$STATE/units/pipewire-pulse.socket" "$STATE/units/pipewire-pulse.service" ;;
            wireplumber) touch "$STATE/units/wireplumber.service" ;;
          esac
        done
        """,
    "systemctl": r"""
        [ "$1" = --global ] || exit 1
        case "$2" in
          is-enabled) [ -e "$STATE/units/$3" ] && echo enabled || { echo disabled; exit 1; } ;;
          disable) rm -f "$STATE/units/${!#}" ;;
        esac
        """,
    "sudo": 'exec "$@"',
    # python3 scripts/models [--reference] NAME...: exits 3 when it would
    # have to fetch and no curl is there, as the real one does.
    "python3": r"""
        shift
        [ "$1" = --reference ] && { shift; printf '%s\n' "$@" >>"$STATE/converted"; }
        for m in "$@"; do grep -qxF "$m" "$STATE/models" || need+=("$m"); done
        [ ${#need[@]} -eq 0 ] && exit 0
        grep -qxF curl "$STATE/installed" || exit 3
        printf '%s\n' "${need[@]}" | tee -a "$STATE/models" >>"$STATE/new-models"
        """,
}


def packages(profile):
    """The packages scripts/setup names for a profile, read from the script."""
    out = subprocess.run(["bash", "-c", f'source <(sed -n "/^demo=(/,/^)$/p;/^server=(/p;/^tests=(/,/^)$/p" '
                                        f'{ROOT}/scripts/setup); echo "${{{profile}[@]}}"'],
                         capture_output=True, text=True, check=True).stdout
    return set(out.split())


class Setup(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ostrel-setup-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        os.makedirs(os.path.join(self.dir, "units"))
        for name, body in STUBS.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/usr/bin/env bash\n" + textwrap.dedent(body))
            os.chmod(path, 0o755)

    def machine(self, installed, enabled, models=("tiny.en", "tiny", "base")):
        with open(os.path.join(self.dir, "installed"), "w") as f:
            f.write("".join(p + "\n" for p in installed))
        with open(os.path.join(self.dir, "models"), "w") as f:
            f.write("".join(m + "\n" for m in models))
        for name in ("new", "new-models", "converted"):
            open(os.path.join(self.dir, name), "w").close()
        for unit in enabled:
            open(os.path.join(self.dir, "units", unit), "w").close()

    def setup(self, *args):
        env = dict(os.environ, STATE=self.dir, PATH=self.bin + ":" + os.environ["PATH"])
        done = subprocess.run([os.path.join(ROOT, "scripts", "setup"), *args], env=env,
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.dir, "new")) as f:
            new = set(f.read().split())
        return new, set(os.listdir(os.path.join(self.dir, "units")))

    def test_each_desktop_keeps_its_sound_server(self):
        everything = packages("demo") | packages("tests")
        rows = [
            ("PulseAudio desktop", {"pipewire", "pipewire-pulse", "wireplumber"}, PULSEAUDIO_DESKTOP),
            ("PulseAudio desktop with PipeWire for video", {"pipewire-pulse", "wireplumber"},
             PULSEAUDIO_DESKTOP | set(UNITS_OF["pipewire"])),
            ("PipeWire desktop", {"pulseaudio"}, PIPEWIRE_DESKTOP),
            ("both enabled already", {"sox"}, PULSEAUDIO_DESKTOP | PIPEWIRE_DESKTOP),
            ("no sound server at all", set(UNITS_OF), set()),
        ]
        for name, missing, enabled in rows:
            with self.subTest(name):
                self.setUp()
                self.machine(everything - missing, enabled)
                new, after = self.setup()
                self.assertEqual(new, missing)
                self.assertEqual(after, enabled)

    def test_the_demo_installs_no_test_toolchain_and_no_sound_server(self):
        self.machine(set(), PULSEAUDIO_DESKTOP)
        new, after = self.setup("demo")
        self.assertEqual(new, packages("demo"))
        for tool in ["googletest", "clang", "llvm", "lintian", "nodejs", "festival",
                     "pulseaudio", "pipewire", "pipewire-pulse", "wireplumber"]:
            self.assertNotIn(tool, new)
        self.assertIn("pocketsphinx-en-us", new)
        self.assertIn("flite", new)
        # The product's own build links the synthesiser's lexicon.
        self.assertIn("flite1-dev", new)
        self.assertEqual(after, PULSEAUDIO_DESKTOP)

    def test_nothing_missing_installs_nothing(self):
        self.machine(packages("demo") | packages("tests"), set())
        self.assertEqual(self.setup(), (set(), set()))
        self.assertEqual(self.new_models(), set())

    def new_models(self, state="new-models"):
        with open(os.path.join(self.dir, state)) as f:
            return set(f.read().split())

    def test_each_task_gets_its_whisper_models_and_curl_only_when_it_lacks_it(self):
        everything = packages("demo") | packages("tests")
        rows = [
            # task, curl there, models there -> models fetched, curl installed,
            # models converted for the reference run
            ("tests", True, set(), {"tiny.en", "tiny"}, False, set()),
            ("demo", True, set(), {"tiny.en"}, False, set()),
            ("server", True, set(), set(), False, set()),
            ("models", True, {"tiny.en"}, {"base"}, False, {"tiny.en", "base"}),
            ("models", False, {"tiny.en"}, {"base"}, True, {"tiny.en", "base"}),
            ("demo", False, set(), {"tiny.en"}, True, set()),
            ("demo", False, {"tiny.en"}, set(), False, set()),
        ]
        for task, curl, there, fetched, curl_installed, converted in rows:
            with self.subTest(task=task, curl=curl, there=there):
                self.setUp()
                self.machine(everything | {"python3-venv"} | ({"curl"} if curl else set()),
                             set(), models=there)
                new, _ = self.setup(task)
                self.assertEqual(self.new_models(), fetched)
                self.assertEqual(new, {"curl"} if curl_installed else set())
                self.assertEqual(self.new_models("converted"), converted)


if __name__ == "__main__":
    unittest.main()
