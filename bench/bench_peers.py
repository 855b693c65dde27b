#!/usr/bin/env python3
"""Traces the same camera and shadow rays with lumivex (render_bench --rays)
and with the peer program on the shared meshes, one after the other in one
run, and prints both sides' figures with lumivex's share of the peer's.

The peer links Embree 3 and is built here, apart from lumivex, which never
links it. A missing peer source, library or mesh skips the run with a note.
"""

import argparse
import os
import re
import subprocess
import sys

MESHES = [  # file, translation
    ("bunny.obj", ("0", "-1", "-18")),
    ("dragon_48k.obj", ("0", "0", "-5")),
    ("dragon_200k.obj", ("0", "0", "-5")),
]
LIGHT = ("-20", "20", "20")


def skip(reason):
    print(f"bench-peers skipped: {reason}")
    sys.exit(0)


def build_peer(source, binary):
    if os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(source):
        return
    command = ["g++", "-O2", "-std=c++17", source, "-lembree3", "-pthread", "-o", binary]
    print(" ".join(command), flush=True)
    subprocess.run(command, check=True)


def result_of(command):
    """The key=value pairs of the RESULT line, and the whole output."""
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    for line in output.splitlines():
        if line.startswith("RESULT "):
            pairs = dict(item.split("=", 1) for item in line.split()[1:])
            return {key: float(value) for key, value in pairs.items()}, output
    raise RuntimeError(f"no RESULT line from {' '.join(command)}:\n{output}")


def peer_extras(output):
    """The load time and blocked count the peer prints outside its RESULT line."""
    load = re.search(r"load (\d+(?:\.\d+)?) ms", output)
    blocked = re.search(r"\((\d+) blocked\)", output)
    return (float(load.group(1)) if load else float("nan"),
            int(blocked.group(1)) if blocked else -1)


def loader_figures(obj_load_bench, mesh):
    """The loader's median MB/s (file to faces) and its peak bytes per triangle."""
    output = subprocess.run([obj_load_bench, mesh, "20"], check=True, capture_output=True,
                            text=True).stdout
    rate = re.search(r"load: median [\d.]+ ms, (\d+) MB/s", output)
    peak = re.search(r"(\d+) bytes per triangle", output)
    return (float(rate.group(1)) if rate else float("nan"),
            float(peak.group(1)) if peak else float("nan"))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--render-bench", required=True)
    parser.add_argument("--obj-load-bench", required=True)
    parser.add_argument("--peer-source", required=True)
    parser.add_argument("--data-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--threads", default="2")
    parser.add_argument("--reps", default="5")
    parser.add_argument("--frames", default="5")
    args = parser.parse_args()

    if not os.path.isfile(args.peer_source):
        skip(f"no peer program at {args.peer_source}")
    missing = [f for f, _ in MESHES if not os.path.isfile(os.path.join(args.data_dir, f))]
    if missing:
        skip(f"meshes missing from {args.data_dir}: {', '.join(missing)}")
    if not os.path.isfile("/usr/include/embree3/rtcore.h"):
        skip("Embree 3 is not installed (Debian: libembree-dev)")
    peer = os.path.join(args.build_dir, "embree_bench")
    build_peer(args.peer_source, peer)

    common = ["--light", *LIGHT, "--threads", args.threads, "--reps", args.reps,
              "--frames", args.frames]
    rows = []
    for file, translation in MESHES:
        mesh = os.path.join(args.data_dir, file)
        placed = [mesh, "--translate", *translation] + common
        print(f"{file}: peer ...", end="", flush=True)
        theirs, peer_output = result_of([peer, *placed, "--no-packets"])
        print(" lumivex ...", flush=True)
        ours, _ = result_of([args.render_bench, "--rays", *placed])
        peer_load_ms, peer_blocked = peer_extras(peer_output)
        megabytes = os.path.getsize(mesh) / 1e6
        loader_rate, bytes_per_triangle = loader_figures(args.obj_load_bench, mesh)
        rows.append((file, theirs, ours, megabytes / (ours["load_ms"] / 1e3),
                     megabytes / (peer_load_ms / 1e3) if peer_load_ms > 0 else float("nan"),
                     peer_blocked, loader_rate, bytes_per_triangle))

    print(f"\n{args.threads} threads, medians of {args.reps} reps of {args.frames} frames; "
          "peer / lumivex, then lumivex's ratio")
    print(f"{'mesh':<16} {'build ms':>17} {'x peer':>7} {'camera Mrays/s':>17} {'/ peer':>7} "
          f"{'by 4':>6} {'/ peer':>7} {'shadow Mrays/s':>17} {'/ peer':>7} {'by 4':>6} "
          f"{'/ peer':>7} {'load MB/s':>9} {'peer':>6} {'loader':>6} {'B/tri':>5}  same rays")
    for (file, theirs, ours, load_rate, peer_load_rate, peer_blocked, loader_rate,
         bytes_per_triangle) in rows:
        same = (theirs["hits"] == ours["hits"] and theirs["shadow_rays"] == ours["shadow_rays"]
                and ours["packets_agree"] == 1)
        agreement = "yes" if same else "NO"
        agreement += f" (blocked {int(ours['blocked'])} / peer {peer_blocked})"
        print(f"{file[:-4]:<16} {theirs['build_ms']:8.1f}/{ours['build_ms']:8.1f} "
              f"{ours['build_ms'] / theirs['build_ms']:6.1f}x "
              f"{theirs['primary1']:8.2f}/{ours['primary1']:8.2f} "
              f"{ours['primary1'] / theirs['primary1']:7.2f} "
              f"{ours['primary4']:6.2f} {ours['primary4'] / theirs['primary1']:7.2f} "
              f"{theirs['shadow1']:8.2f}/{ours['shadow1']:8.2f} "
              f"{ours['shadow1'] / theirs['shadow1']:7.2f} "
              f"{ours['shadow4']:6.2f} {ours['shadow4'] / theirs['shadow1']:7.2f} "
              f"{load_rate:9.0f} {peer_load_rate:6.0f} {loader_rate:6.0f} "
              f"{bytes_per_triangle:5.0f}  {agreement}")
    print("by 4: lumivex tracing four rays at a time (neighbouring pixels, and their shadow "
          "rays), against the peer's single rays;\nload: the file to shapes for lumivex, to "
          "vertex and index arrays for the peer; loader: lumivex's file to faces alone;\n"
          "B/tri: lumivex's peak memory per triangle while loading and making shapes; same rays: "
          "the same camera hits and shadow rays, and lumivex's single and packed rays agree")


if __name__ == "__main__":
    main()
