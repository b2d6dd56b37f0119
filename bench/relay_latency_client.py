#!/usr/bin/python3
"""Relay latency of the Buttplug server, measured from the outside.

A /game-link client (the web app's side) enables the Buttplug server on a free loopback port and
announces one toy. Game clients, spread over a few sender processes, send ScalarCmd at a steady
total rate; each command carries its send time (CLOCK_MONOTONIC, shared by all processes) in an
extra body field that the server relays unexamined. The /game-link client takes the time again
when the relayed "buttplug-cmd" arrives.

Prints sent, received and lost counts and the p50 / p99 / max latency in milliseconds.
Needs Debian's python3-websockets: run it with /usr/bin/python3.
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import socket
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
from benchlib import connect, messages_until, percentile  # noqa: E402

TOY = {
    "DeviceName": "Bench Vibe",
    "DeviceMessages": {
        "ScalarCmd": [{"ActuatorType": "Vibrate", "FeatureDescriptor": "Vibrator", "StepCount": 20}],
        "StopDeviceCmd": {},
    },
}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def sender_main(port, first_id, count, interval_ns, total, start_ns, ready, results):
    uri = f"ws://127.0.0.1:{port}/"
    clients = []
    for _ in range(count):
        ws = await connect(uri)
        await ws.send(json.dumps([{"RequestServerInfo": {"Id": 1, "ClientName": "bench", "MessageVersion": 3}}]))
        await ws.recv()
        clients.append(ws)
    ready.put(count)

    oks = [0]

    async def drain(ws):
        try:
            async for _ in ws:
                oks[0] += 1
        except websockets.ConnectionClosed:
            pass

    drains = [asyncio.create_task(drain(ws)) for ws in clients]
    sent = 0
    for k in range(total):
        target = start_ns + k * interval_ns
        delay = target - time.monotonic_ns()
        if delay > 0:
            await asyncio.sleep(delay / 1e9)
        index = k % count
        body = {
            "Id": k + 2,
            "DeviceIndex": 0,
            "Scalars": [{"Index": 0, "Scalar": 0.5, "ActuatorType": "Vibrate"}],
            "BenchClient": first_id + index,
            "BenchSeq": k,
            "BenchSentNs": time.monotonic_ns(),
        }
        await clients[index].send(json.dumps([{"ScalarCmd": body}], separators=(",", ":")))
        sent += 1
    # Give the last replies a moment, then leave.
    deadline = time.monotonic() + 2
    while oks[0] < sent and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    for ws in clients:
        await ws.close()
    for task in drains:
        task.cancel()
    results.put((sent, oks[0]))


def sender_process(*args):
    asyncio.run(sender_main(*args))


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bridge-port", type=int, default=8765)
    parser.add_argument("--token", required=True)
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--rate", type=int, default=1000, help="ScalarCmd per second, all clients together")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--senders", type=int, default=4, help="sender processes")
    args = parser.parse_args()

    link = await connect(f"ws://127.0.0.1:{args.bridge_port}/game-link?token={args.token}")
    port = free_port()
    await link.send(json.dumps({"type": "enable", "port": port}))
    status = json.loads(await asyncio.wait_for(link.recv(), 5))
    if status.get("type") != "server-status" or not status.get("listening"):
        sys.exit(f"enable failed: {status}")
    await link.send(json.dumps({"type": "toy-added", "backend_key": "bench", "descriptor": TOY}))

    total = int(args.rate * args.seconds)
    per_sender = [args.clients // args.senders + (1 if i < args.clients % args.senders else 0) for i in range(args.senders)]
    messages = [total // args.senders + (1 if i < total % args.senders else 0) for i in range(args.senders)]
    sender_interval = int(1e9 * args.senders / args.rate)
    ctx = multiprocessing.get_context("spawn")
    ready, results = ctx.Queue(), ctx.Queue()
    # Every sender starts at the same moment, offset so their sends interleave evenly.
    start_ns = time.monotonic_ns() + int(3e9)
    processes = []
    first_id = 0
    for i in range(args.senders):
        offset = i * sender_interval // args.senders
        p = ctx.Process(target=sender_process,
                        args=(port, first_id, per_sender[i], sender_interval, messages[i], start_ns + offset, ready,
                              results))
        p.start()
        processes.append(p)
        first_id += per_sender[i]

    for _ in processes:
        wait = (start_ns - time.monotonic_ns()) / 1e9
        if wait <= 0 or ready.get(timeout=wait) is None:
            sys.exit("the game clients were not connected in time")

    latencies = []
    seen = set()
    unexpected = 0
    deadline_s = (start_ns + int(args.seconds * 1e9) + int(5e9)) / 1e9
    async for now, text in messages_until(link, deadline_s):
        message = json.loads(text)
        data = message.get("data")
        if message.get("type") != "buttplug-cmd" or message.get("cmd") != "ScalarCmd" or not isinstance(data, dict) \
                or "BenchSentNs" not in data:
            unexpected += 1
            continue
        key = (data["BenchClient"], data["BenchSeq"])
        if key in seen:
            unexpected += 1
            continue
        seen.add(key)
        latencies.append(now - data["BenchSentNs"])
        if len(seen) == total:
            break

    sent = oks = 0
    for _ in processes:
        s, o = results.get(timeout=30)
        sent += s
        oks += o
    for p in processes:
        p.join()
    await link.send(json.dumps({"type": "disable"}))
    await link.close()

    latencies.sort()

    def pct(q):
        return percentile(latencies, q) / 1e6

    print(f"clients {args.clients}, {args.rate} ScalarCmd/s for {args.seconds:g} s over {args.senders} sender processes")
    print(f"sent {sent}, relayed to /game-link {len(latencies)}, lost {sent - len(latencies)}, "
          f"Ok replies {oks}, other messages {unexpected}")
    print(f"latency send -> /game-link: p50 {pct(0.50):.3f} ms, p99 {pct(0.99):.3f} ms, "
          f"max {(latencies[-1] / 1e6) if latencies else float('nan'):.3f} ms")


if __name__ == "__main__":
    asyncio.run(main())
