"""Measures what a turntable of a mesh costs on this machine, in this process
and on a one-worker Dask cluster side by side, and projects the turntable's
frame rate on a cluster of up to 100 such machines, one worker each."""
import argparse
import math
import os
import pickle
import statistics
import sys
import time

import lumivex


def timed(action):
    start = time.perf_counter()
    result = action()
    return time.perf_counter() - start, result


def scene_text(mesh, width, height):
    return (
        f"width: {width}\nheight: {height}\nsaveFile: false\n"
        f'obj {{ fname: "{mesh}" translation {{ x: 0 y: 0 z: -3.5 }} material: red_plastic }}\n'
        "camera { position { x: 0 y: 0.3 z: 0 } look_at { x: 0 y: 0 z: -3.5 } }\n"
        "show_checkerboard: true\n"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--mesh", default=os.path.join("..", "shared", "data", "dragon_200k.obj"))
    parser.add_argument("--frames", type=int, default=36)
    parser.add_argument("--width", type=int, default=1920)
    parser.add_argument("--height", type=int, default=1080)
    parser.add_argument("--antialiasing", type=int, default=4)
    parser.add_argument("--reps", type=int, default=2, help="frames timed in each place")
    parser.add_argument("--link-mbit", type=float, default=1000, help="network between the client and each machine")
    parser.add_argument("--machines", default="1,2,4,6,9,12,18,24,36,50,100")
    args = parser.parse_args()
    if not os.path.isfile(args.mesh):
        print(f"skipped: no mesh at {args.mesh}")
        return 0
    mesh = os.path.abspath(args.mesh)
    options = {"width": args.width, "height": args.height, "antialiasing": args.antialiasing}

    load, scene = timed(lambda: lumivex.Scene.from_text(scene_text(mesh, args.width, args.height)))
    cameras = lumivex.turntable_cameras(scene, args.frames)
    # The first render builds the hierarchy; a tiny one costs little else.
    build, _ = timed(lambda: scene.render(camera=cameras[0], width=8, height=8))
    payload = len(pickle.dumps(scene, protocol=pickle.HIGHEST_PROTOCOL))
    frame_bytes = args.width * args.height * 3

    import distributed

    here, there = [], []
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0") as cluster:
        with distributed.Client(cluster) as client:
            # Ships the scene and builds it on the worker; the frames after reuse it.
            first, _ = timed(lambda: lumivex.render_frames(scene, cameras[:1], client=client, width=8, height=8))
            # In turn, so that a slow spell of the shared machine falls on both.
            for camera in cameras[1 : 1 + args.reps]:
                here.append(timed(lambda: scene.render(camera=camera, **options))[0])
                there.append(timed(lambda: lumivex.render_frames(scene, [camera], client=client, **options))[0])
    frame = statistics.median(here)
    worker = statistics.median(there)
    per_task = statistics.median(b - a for a, b in zip(here, there))
    ratio = statistics.median(b / a for a, b in zip(here, there))

    print(f"{os.path.basename(mesh)}, {args.width} x {args.height}, antialiasing {args.antialiasing}, "
          f"{os.cpu_count()} hardware threads; times in seconds, medians of {args.reps}")
    print(f"{'load':>8} {'build':>8} {'frame':>8} {'on worker':>10} {'ratio':>6} {'first':>8} {'scene MB':>9} {'frame MB':>9}")
    print(f"{load:8.3f} {build:8.3f} {frame:8.3f} {worker:10.3f} {ratio:6.3f} "
          f"{first:8.3f} {payload / 1e6:9.2f} {frame_bytes / 1e6:9.2f}")
    print(f"first: shipping the scene to the worker, building it there and one 8 x 8 frame; "
          f"worker minus in-process, paired median, on loopback: {per_task:.3f} s")

    link = args.link_mbit * 1e6 / 8
    print(f"\nprojected for {args.frames} frames, one worker of one thread per machine like this one, "
          f"{args.link_mbit:g} Mbit/s links")
    print(f"{'machines':>8} {'ship':>7} {'frames each':>11} {'returns':>8} {'total':>8} {'frames/s':>9} {'speed-up':>9}")
    one_machine = None
    for machines in (int(m) for m in args.machines.split(",")):
        # The client sends the scene to the scheduler and it to one worker;
        # Dask's broadcast then triples the workers that hold it each round.
        ship = payload / link * (2 + math.ceil(math.log(machines, 3)))
        rounds = math.ceil(args.frames / machines)
        # Frames return through the client's link; those of the last round
        # arrive together, the others while the next round renders.
        returns = min(machines, args.frames) * frame_bytes / link
        total = ship + load + build + rounds * (frame + max(per_task, 0.0)) + returns
        one_machine = one_machine or total
        print(f"{machines:8d} {ship:7.2f} {rounds:11d} {returns:8.2f} {total:8.1f} {args.frames / total:9.3f} "
              f"{one_machine / total:9.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
