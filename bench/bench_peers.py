#!/usr/bin/env python3
"""Traces the same camera and shadow rays with lumivex (render_bench --rays)
and with the peer tracer on the shared meshes, reads the same files with
lumivex's loader and with the peer loader, one after the other in one run,
and prints both sides' figures with lumivex's share of the peer's beside the
share it aims for.

The peers link Embree 3 and tinyobjloader and are built here, apart from
lumivex, which links neither. A missing tracer source, library or mesh skips
the run with a note; a missing loader peer skips its columns only.
"""

import argparse
import math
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

# The shares of the peer's figures lumivex aims for: at least these, but for
# the build, where it is at most.
CAMERA_AIM = 0.6
SHADOW_AIM = 0.6
SAMPLES_AIM = 0.8
BUILD_AIM = 1.5
LOADER_AIM = 6.0
TWO_THREADS_AIM = 1.7
WIDTH_AIM = 1.0


def skip(reason):
    print(f"bench-peers skipped: {reason}")
    sys.exit(0)


def build_peer(source, binary, library):
    if os.path.exists(binary) and os.path.getmtime(binary) >= os.path.getmtime(source):
        return
    command = ["g++", "-O2", "-std=c++17", source, f"-l{library}", "-pthread", "-o", binary]
    print(" ".join(command), flush=True)
    subprocess.run(command, check=True)


def on_cpus(count):
    """What confines a child to the first count processors this process may
    run on, for the loader, which runs a thread on each."""
    def confine():
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:count])
    return confine


def result_of(command):
    """The key=value pairs of the RESULT line, and the whole output."""
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    for line in output.splitlines():
        if line.startswith("RESULT "):
            pairs = dict(item.split("=", 1) for item in line.split()[1:])
            return {key: float(value) for key, value in pairs.items()}, output
    raise RuntimeError(f"no RESULT line from {' '.join(command)}:\n{output}")


def peer_blocked(output):
    """The blocked count the peer prints outside its RESULT line."""
    blocked = re.search(r"\((\d+) blocked\)", output)
    return int(blocked.group(1)) if blocked else -1


def loader_figures(obj_load_bench, mesh, threads):
    """The loader's median MB/s from the file to shapes on that many
    processors, and its peak bytes per triangle."""
    output = subprocess.run([obj_load_bench, mesh, "20"], check=True, capture_output=True,
                            text=True, preexec_fn=on_cpus(threads)).stdout
    rate = re.search(r"together (\d+) MB/s", output)
    peak = re.search(r"(\d+) bytes per triangle", output)
    return (float(rate.group(1)) if rate else math.nan,
            float(peak.group(1)) if peak else math.nan)


def verdict(ratio, aim, at_most=False):
    """The ratio, and a mark where it misses its aim."""
    met = ratio <= aim if at_most else ratio >= aim
    return f"{ratio:5.2f}{' ' if met else '!'}"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--render-bench", required=True)
    parser.add_argument("--obj-load-bench", required=True)
    parser.add_argument("--peer-source", required=True)
    parser.add_argument("--loader-peer-source", required=True)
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
    build_peer(args.peer_source, peer, "embree3")
    loader_peer = os.path.join(args.build_dir, "tinyobj_bench")
    if not os.path.isfile(args.loader_peer_source):
        print(f"no loader peer at {args.loader_peer_source}: its columns are left out")
        loader_peer = None
    elif not os.path.isfile("/usr/include/tiny_obj_loader.h"):
        print("tinyobjloader is not installed (Debian: libtinyobjloader-dev): "
              "its columns are left out")
        loader_peer = None
    else:
        build_peer(args.loader_peer_source, loader_peer, "tinyobjloader")

    common = ["--light", *LIGHT, "--threads", args.threads, "--reps", args.reps,
              "--frames", args.frames]
    rows = []
    for file, translation in MESHES:
        mesh = os.path.join(args.data_dir, file)
        placed = [mesh, "--translate", *translation] + common
        print(f"{file}: peer ...", end="", flush=True)
        theirs, peer_output = result_of([peer, *placed])
        print(" lumivex ...", end="", flush=True)
        ours, _ = result_of([args.render_bench, "--rays", *placed])
        print(" loaders ...", flush=True)
        loader_peer_rate = math.nan
        if loader_peer:
            loader_peer_rate = result_of([loader_peer, mesh, "--reps", "7"])[0]["mb_per_s"]
        loader_rate, bytes_per_triangle = loader_figures(args.obj_load_bench, mesh,
                                                         int(args.threads))
        loader_rate_one, _ = loader_figures(args.obj_load_bench, mesh, 1)
        rows.append(dict(file=file, theirs=theirs, ours=ours, blocked=peer_blocked(peer_output),
                         loader=loader_rate, loader_one=loader_rate_one,
                         loader_peer=loader_peer_rate, bytes_per_triangle=bytes_per_triangle))

    print(f"\n{args.threads} threads, medians of {args.reps} reps of {args.frames} frames; "
          "peer / lumivex, then lumivex's share of the peer's ('!' where it misses its aim)")
    print(f"{'mesh':<12} {'build ms':>15} {'x peer':>6} {'camera Mrays/s':>15} {'/ peer':>6} "
          f"{'shadow Mrays/s':>15} {'/ peer':>6} {'aa Mrays/s':>13} {'/ peer':>6} "
          f"{'MB/s':>10} {'/ peer':>6} {'1 thr':>5} {'2 / 1':>6} {'B/tri':>5}  same rays")
    for row in rows:
        theirs, ours = row["theirs"], row["ours"]
        same = (theirs["hits"] == ours["hits"] and theirs["shadow_rays"] == ours["shadow_rays"]
                and ours["packets_agree"] == 1)
        agreement = "yes" if same else "NO"
        agreement += f" (blocked {int(ours['blocked'])} / peer {row['blocked']})"
        print(f"{row['file'][:-4]:<12} {theirs['build_ms']:7.1f}/{ours['build_ms']:7.1f} "
              f"{verdict(ours['build_ms'] / theirs['build_ms'], BUILD_AIM, at_most=True)} "
              f"{theirs['primary1']:7.2f}/{ours['primary1']:7.2f} "
              f"{verdict(ours['primary1'] / theirs['primary1'], CAMERA_AIM)} "
              f"{theirs['shadow1']:7.2f}/{ours['shadow1']:7.2f} "
              f"{verdict(ours['shadow1'] / theirs['shadow1'], SHADOW_AIM)} "
              f"{theirs['primary8']:6.2f}/{ours['aa4']:6.2f} "
              f"{verdict(ours['aa4'] / theirs['primary8'], SAMPLES_AIM)} "
              f"{row['loader_peer']:4.0f}/{row['loader']:5.0f} "
              f"{verdict(row['loader'] / row['loader_peer'], LOADER_AIM)} "
              f"{row['loader_one']:5.0f} {verdict(row['loader'] / row['loader_one'], TWO_THREADS_AIM)} "
              f"{row['bytes_per_triangle']:5.0f}  {agreement}")
    print(f"aims: build at most {BUILD_AIM}x the peer's; camera and shadow rays at least "
          f"{CAMERA_AIM} of its single rays; aa: lumivex's camera rays of "
          f"{int(rows[0]['ours']['aa_samples'])} x {int(rows[0]['ours']['aa_samples'])} samples a "
          f"pixel, eight at a time, at least {SAMPLES_AIM} of the peer's 8-wide packets of "
          "neighbouring pixels;\n"
          f"MB/s: the file to shapes, lumivex on {args.threads} threads against the peer "
          f"loader's one (at least {LOADER_AIM}x), and lumivex on one thread, whose speed "
          f"{args.threads} threads at least {TWO_THREADS_AIM}x;\n"
          "B/tri: lumivex's peak memory per triangle while loading and making shapes; same rays: "
          "the same camera hits and shadow rays, and lumivex's single and packed rays agree")

    print("\nnode widths: the width taken by default, and its figures over the other's "
          f"(at least {WIDTH_AIM}); packets: eight rays at a time")
    print(f"{'mesh':<12} {'default':>7} {'other':>5} {'camera':>7} {'shadow':>7} "
          f"{'camera packets':>14} {'shadow packets':>14} {'build ms':>15}")
    for row in rows:
        ours = row["ours"]
        widths = ["four", "eight"]
        print(f"{row['file'][:-4]:<12} {widths[int(ours['eight_lanes'])]:>7} "
              f"{widths[int(ours['other_eight_lanes'])]:>5} "
              f"{verdict(ours['camera_gain1'], WIDTH_AIM):>7} "
              f"{verdict(ours['shadow_gain1'], WIDTH_AIM):>7} "
              f"{verdict(ours['camera_gain4'], WIDTH_AIM):>14} "
              f"{verdict(ours['shadow_gain4'], WIDTH_AIM):>14} "
              f"{ours['build_ms']:7.1f}/{ours['build_ms_other']:7.1f}")


if __name__ == "__main__":
    main()
