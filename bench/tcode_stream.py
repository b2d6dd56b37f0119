#!/usr/bin/python3
"""T-Code stream figures against a running helper (started by bench/tcode_stream).

10 T-Code clients each send 200 lines/s of three axes (L0, R0, V0) for 10 s to the T-Code server,
which a /game-link client enables. Prints the messages per second the web app receives, the
latency from each line's send to the first flush that reaches the web app after it (the flush of
that line's value or of a newer one), the age of each flushed value, and the helper's CPU use and
resident memory.

Usage: tcode_stream.py TOKEN HELPER_PID [TCODE_PORT]
"""

import asyncio
import bisect
import json
import os
import struct
import sys
import time

import websockets

CLIENTS = 10
LINES_PER_SECOND = 200
SECONDS = 10
BRIDGE = "ws://127.0.0.1:8765/game-link"


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


# The position the helper sends for each four-digit L0 value: the value is the line's tag.
POSITION_TO_VALUE = {}
for v in range(10000):
    POSITION_TO_VALUE.setdefault(min(f32(f32(float(v)) / f32(99.99)), 100.0), v)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, q):
    """The q-quantile (0..1) of `values`, nan when there are none."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def memory_kib(pid):
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(rest.split()[0])
    return found


async def wait_status(ws, timeout=5.0):
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            text = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return None
        message = json.loads(text)
        if message.get("type") == "tcode-status":
            return message


async def main():
    token, pid = sys.argv[1], int(sys.argv[2])
    port = int(sys.argv[3]) if len(sys.argv) > 3 else 12500
    async with websockets.connect(f"{BRIDGE}?token={token}", max_queue=None) as ws:
        await ws.send(json.dumps({"type": "tcode-enable", "port": port}))
        status = await wait_status(ws)
        if status is None:
            print("no tcode-status reply: the dispatcher does not handle tcode-enable yet")
            return 2
        if not status.get("listening"):
            print(f"T-Code server did not start: {status}")
            return 2

        sends = []  # (time, L0 value) of every line, in time order
        sent_at = {}  # L0 value -> the times of the lines that carried it
        sequence = 0
        lines_sent = 0
        received = []  # (arrival, message)

        async def reader():
            while True:
                try:
                    text = await ws.recv()
                except websockets.ConnectionClosed:
                    return
                received.append((time.monotonic(), json.loads(text)))

        async def client(index):
            nonlocal sequence, lines_sent
            _, writer = await asyncio.open_connection("127.0.0.1", port)
            period = 1.0 / LINES_PER_SECOND
            start = time.monotonic() + index * period / CLIENTS
            for n in range(LINES_PER_SECOND * SECONDS):
                delay = start + n * period - time.monotonic()
                if delay > 0:
                    await asyncio.sleep(delay)
                sequence += 1
                value = sequence % 10000
                now = time.monotonic()
                sends.append(now)
                sent_at.setdefault(value, []).append(now)
                writer.write(f"L0{value:04d}I5 R0{(value * 7) % 10000:04d}I5 V0{n % 1000:03d}\n".encode())
                lines_sent += 1
            await writer.drain()
            writer.close()
            await writer.wait_closed()

        reading = asyncio.create_task(reader())
        cpu_before = cpu_seconds(pid)
        began = time.monotonic()
        await asyncio.gather(*(client(i) for i in range(CLIENTS)))
        wall = time.monotonic() - began
        cpu_used = cpu_seconds(pid) - cpu_before
        await asyncio.sleep(0.2)
        memory = memory_kib(pid)

        await ws.send(json.dumps({"type": "tcode-disable"}))
        await asyncio.sleep(0.2)
        reading.cancel()

    axis = [(t, m) for t, m in received if m.get("type") == "tcode-cmd" and m.get("axis") != "STOP"]
    stops = sum(1 for _, m in received if m.get("type") == "tcode-cmd" and m.get("axis") == "STOP")
    in_run = [(t, m) for t, m in axis if t <= began + wall]
    flushes = sorted(t for t, m in in_run if m["axis"] == "L0")
    latencies = []  # each line until the first L0 flush after it
    for sent in sends:
        i = bisect.bisect_left(flushes, sent)
        if i < len(flushes):
            latencies.append((flushes[i] - sent) * 1000)
    ages = []  # each flushed value since the newest line that carried it
    for arrival, message in in_run:
        if message["axis"] != "L0":
            continue
        value = POSITION_TO_VALUE.get(f32(message["pos_pct"]))
        earlier = [t for t in sent_at.get(value, []) if t <= arrival]
        if earlier:
            ages.append((arrival - earlier[-1]) * 1000)

    per_axis = {}
    for _, m in in_run:
        per_axis[m["axis"]] = per_axis.get(m["axis"], 0) + 1
    print(f"lines sent: {lines_sent} in {wall:.2f} s ({lines_sent / wall:.0f} lines/s from {CLIENTS} clients)")
    print(f"web app messages: {len(in_run) / wall:.1f}/s "
          f"({', '.join(f'{a} {c / wall:.1f}/s' for a, c in sorted(per_axis.items()))}; "
          f"ceiling {3 * 1000 / 20:.0f}/s = 3 axes x 50 ticks), STOP forms {stops}")
    print(f"latency line send -> first flush after it (L0, {len(latencies)} lines): "
          f"p50 {percentile(latencies, 0.50):.2f} ms, p99 {percentile(latencies, 0.99):.2f} ms, "
          f"max {max(latencies, default=float('nan')):.2f} ms (target p99 < 25 ms)")
    print(f"age of each flushed value ({len(ages)} flushes): p50 {percentile(ages, 0.50):.2f} ms, "
          f"p99 {percentile(ages, 0.99):.2f} ms, max {max(ages, default=float('nan')):.2f} ms")
    print(f"helper CPU: {cpu_used:.2f} s over {wall:.2f} s = {100 * cpu_used / wall:.1f}% of one core")
    print(f"helper memory: resident {memory.get('VmRSS', 0)} KiB, peak {memory.get('VmHWM', 0)} KiB")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
