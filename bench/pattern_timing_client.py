#!/usr/bin/python3
"""Timing of the PatternV2 player, measured from the outside.

A fixture headset listens on 127.0.0.1:23554 and a client in the web app's place opens the bridge's
Quest hand-off with ip=127.0.0.1, which makes that session the live receiver of Lovense levels. A
game then sets up a 10 s triangle ramp (0 -> 100 -> 0 every second, so the level changes at every
16 ms tick) on the emulator and plays it. The web app side takes the arrival time of every level.

Prints the intervals between levels and each arrival's deviation from the 16 ms grid, and the drift
of the arrivals against that grid over the run. Needs Debian's python3-websockets.
"""

import argparse
import asyncio
import json
import os
import statistics
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from benchlib import connect, messages_until, percentile  # noqa: E402

HEADSET_PORT = 23554
TICK_MS = 16.0


def post_command(port, body):
    request = urllib.request.Request(f"http://127.0.0.1:{port}/command", data=json.dumps(body).encode(),
                                     headers={"content-type": "application/json"}, method="POST")
    with urllib.request.urlopen(request, timeout=5) as reply:
        return reply.status, reply.read().decode()


def grid_deviations(arrivals_ms):
    """Each arrival's offset from the nearest point of a 16 ms grid whose phase is the median one."""
    origin = arrivals_ms[0]
    raw = [(t - origin) - round((t - origin) / TICK_MS) * TICK_MS for t in arrivals_ms]
    centre = statistics.median(raw)
    deviations = []
    for d in raw:
        d -= centre
        d -= round(d / TICK_MS) * TICK_MS  # back into -8..8 ms
        deviations.append(d)
    return deviations


def slope(xs, ys):
    mean_x, mean_y = statistics.fmean(xs), statistics.fmean(ys)
    num = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, ys))
    den = sum((x - mean_x) ** 2 for x in xs)
    return num / den if den else 0.0


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bridge-port", type=int, default=8765)
    parser.add_argument("--emulator-port", type=int, default=6010)
    parser.add_argument("--token", required=True)
    parser.add_argument("--seconds", type=int, default=10)
    args = parser.parse_args()

    headset_connected = asyncio.Event()

    async def headset(reader, writer):
        headset_connected.set()
        while await reader.read(65536):
            pass
        writer.close()

    server = await asyncio.start_server(headset, "127.0.0.1", HEADSET_PORT)
    uri = f"ws://127.0.0.1:{args.bridge_port}/?ip=127.0.0.1&token={args.token}"
    link = await connect(uri)
    await asyncio.wait_for(headset_connected.wait(), 5)
    await asyncio.sleep(0.2)  # the session registers itself as the level receiver

    actions = [{"ts": 1000 * i, "pos": 0 if i % 2 == 0 else 100} for i in range(args.seconds + 1)]
    for body in ({"command": "PatternV2", "type": "Setup", "actions": actions},
                 {"command": "PatternV2", "type": "Play", "startTime": 0, "offsetTime": 0}):
        status, text = await asyncio.to_thread(post_command, args.emulator_port, body)
        if status != 200:
            sys.exit(f"PatternV2 {body['type']} answered {status}: {text}")

    arrivals, levels = [], []
    async for now, text in messages_until(link, time.monotonic() + args.seconds + 0.5):
        message = json.loads(text)
        if message.get("action") == "vibrate":
            arrivals.append(now / 1e6)
            levels.append(message.get("intensity"))

    await asyncio.to_thread(post_command, args.emulator_port, {"command": "PatternV2", "type": "Stop"})
    await link.close()
    server.close()

    if len(arrivals) < 10:
        sys.exit(f"only {len(arrivals)} levels arrived; is the session the live receiver?")

    intervals = sorted(b - a for a, b in zip(arrivals, arrivals[1:]))
    deviations = grid_deviations(arrivals)
    magnitudes = sorted(abs(d) for d in deviations)
    elapsed_s = [(t - arrivals[0]) / 1e3 for t in arrivals]
    drift_ms_per_s = slope(elapsed_s, deviations)
    window = max(1, len(deviations) // 10)
    first, last = statistics.fmean(deviations[:window]), statistics.fmean(deviations[-window:])
    off_grid = sum(1 for i in intervals if abs(i - round(i / TICK_MS) * TICK_MS) > 2)
    skipped = sum(1 for i in intervals if round(i / TICK_MS) > 1)

    print(f"{len(arrivals)} levels over {elapsed_s[-1]:.2f} s ({args.seconds} s ramp, 16 ms ticks)")
    print(f"intervals: p1 {percentile(intervals, 0.01):.3f} ms, p50 {percentile(intervals, 0.50):.3f} ms, "
          f"p99 {percentile(intervals, 0.99):.3f} ms, max {intervals[-1]:.3f} ms; "
          f"{skipped} spanning more than one tick, {off_grid} more than 2 ms off a multiple of 16 ms")
    print(f"deviation from the 16 ms grid: p50 {percentile(magnitudes, 0.50):.3f} ms, "
          f"p99 {percentile(magnitudes, 0.99):.3f} ms, max {magnitudes[-1]:.3f} ms")
    print(f"drift: {drift_ms_per_s * 1000:.1f} us per second ({drift_ms_per_s * elapsed_s[-1]:.3f} ms over the run); "
          f"mean deviation first tenth {first:.3f} ms, last tenth {last:.3f} ms")
    print(f"levels seen: min {min(levels)}, max {max(levels)}")


if __name__ == "__main__":
    asyncio.run(main())
