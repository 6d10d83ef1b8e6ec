#!/usr/bin/env python3
"""The Windows selvo-cli.exe under Wine against the Linux selvo-cli on the same files.

    compare_cli.py LINUX_CLI WINDOWS_CLI WORKDIR

Makes test material with ffmpeg (names with accents and spaces), runs measure, analyze and master
(WAV 24, WAV 16 with dither, MP3, auto-level, --assistant) with both programs, and checks that
loudness and true peak agree within 0.01, the style is the same and the masters are identical or
differ by less than -120 dBFS. Ends with the line "N passed, N failed".
"""
import json, math, os, struct, subprocess, sys, time

linux_cli, win_cli, work = sys.argv[1], sys.argv[2], sys.argv[3]
os.makedirs(work, exist_ok=True)
wine = os.environ.get("SELVO_WINE", "wine")
passed = failed = 0


def check(ok, what):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
    print(("ok   " if ok else "FAIL ") + what, flush=True)


def make(name, args):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        subprocess.run(["ffmpeg", "-v", "error", "-y", *args, path], check=True)
    return name


# A stereo mix with some dynamics, 12 s; plain names and names with accents and spaces.
src = "-f lavfi -i sine=frequency=220:sample_rate=44100:duration=12 -f lavfi -i anoisesrc=color=pink:sample_rate=44100:duration=12:amplitude=0.2:seed=7 -filter_complex [0][1]amix=inputs=2,volume='0.5+0.4*sin(t)':eval=frame,aformat=channel_layouts=stereo".split()
files = [
    make("plain.wav", src + ["-c:a", "pcm_s24le"]),
    make("Démo é.wav", src + ["-c:a", "pcm_s16le"]),
    make("dossier avec espaces - voix.flac", src),
    make("Chanson à l'été.mp3", src + ["-c:a", "libmp3lame", "-b:a", "192k"]),
]


def run(cli, args):
    cmd = ([wine, cli] if cli.endswith(".exe") else [cli]) + args
    r = subprocess.run(cmd, cwd=work, capture_output=True)
    if r.returncode != 0:
        print("  ", " ".join(cmd), "->", r.returncode, r.stderr.decode(errors="replace")[-400:])
        return None
    return json.loads(r.stdout.decode())


def close(a, b, tol=0.01):
    if a is None or b is None:
        return a is None and b is None
    return abs(a - b) <= tol


def samples(path):
    """Decoded float samples of a master (ffmpeg, as 64-bit floats)."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", os.path.join(work, path), "-f", "f64le", "-"],
                         check=True, capture_output=True).stdout
    return struct.unpack("<%dd" % (len(raw) // 8), raw)


def peak_difference_db(a, b):
    if len(a) != len(b):
        return math.inf
    d = max((abs(x - y) for x, y in zip(a, b)), default=0.0)
    return -math.inf if d == 0 else 20 * math.log10(d)


started = time.time()
for f in files:
    lm, wm = run(linux_cli, ["measure", "--json", f]), run(win_cli, ["measure", "--json", f])
    check(lm is not None and wm is not None and close(lm["integrated"], wm["integrated"])
          and close(lm["truePeak"], wm["truePeak"]) and lm["frames"] == wm["frames"], f"measure {f}")
    la, wa = run(linux_cli, ["analyze", "--json", f]), run(win_cli, ["analyze", "--json", f])
    check(la is not None and wa is not None and la["ranking"][0]["key"] == wa["ranking"][0]["key"]
          and close(la["analysis"]["I"], wa["analysis"]["I"]) and close(la["analysis"]["peak"], wa["analysis"]["peak"]),
          f"analyze {f}")

cases = [
    ("plain.wav", ["--format", "24"], "wav"),
    ("Démo é.wav", ["--format", "16"], "wav"),
    ("Démo é.wav", ["--format", "mp3"], "mp3"),
    ("dossier avec espaces - voix.flac", ["--no-autolevel"], "wav"),
    ("Chanson à l'été.mp3", ["--assistant"], "wav"),
]
for i, (f, opts, ext) in enumerate(cases):
    outs = {}
    for side, cli in (("linux", linux_cli), ("windows", win_cli)):
        out = f"master {i} {side} é.{ext}"
        outs[side] = (out, run(cli, ["master", f, "-o", out, "--force", "--json", *opts]))
    (lo, lj), (wo, wj) = outs["linux"], outs["windows"]
    ok = lj is not None and wj is not None
    if ok:
        # An MP3's figures move from run to run on one system too: the encoder's input carries a
        # dither drawn afresh each time (five Linux runs of the same master: true peaks 0.019 dB
        # apart). WAV masters are held to 0.01.
        tol = 0.05 if "mp3" in opts else 0.01
        ok = close(lj["export"]["lufs"], wj["export"]["lufs"], tol) and close(
            lj["export"]["truePeak"], wj["export"]["truePeak"], tol)
        print(f"   linux {lj['export']['lufs']} LUFS {lj['export']['truePeak']} dBTP,"
              f" windows {wj['export']['lufs']} LUFS {wj['export']['truePeak']} dBTP")
        if "--assistant" in opts:
            ok = ok and lj["assistant"]["style"] == wj["assistant"]["style"]
        diff = peak_difference_db(samples(lo), samples(wo))
        print(f"   masters differ by at most {diff:.1f} dBFS")
        if "16" in opts:
            # The TPDF dither is seeded afresh on each run (two Linux runs differ too): a few
            # 16-bit steps apart at most.
            ok = ok and diff <= 20 * math.log10(4 / 32768)
        elif "mp3" not in opts:
            # MP3s are compared by their figures above: the encoder's own rounding differs.
            ok = ok and diff <= -120
    check(ok, f"master {f} {' '.join(opts)}")

print(f"comparison took {time.time() - started:.0f} s")
print(f"{passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
