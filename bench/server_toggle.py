#!/usr/bin/python3
"""Server toggle figures against a running helper (started by bench/server_toggle).

Two /game-link links each send half of the cycles without waiting, a cycle being an enable and a
disable of the Buttplug, T-Code and Handy servers on their default ports; every reply goes to the
newer link, which counts them. Meanwhile a plain HTTP client asks GET /healthz every 10 ms.

Usage: server_toggle.py TOKEN [CYCLES]
"""

import asyncio
import json
import socket
import sys
import threading
import time

import websockets

BRIDGE_HOST = "127.0.0.1"
BRIDGE_PORT = 8765
HEALTH_INTERVAL = 0.01
SERVERS = [("enable", "disable", 12345), ("tcode-enable", "tcode-disable", 12500),
           ("handy-emu-enable", "handy-emu-disable", 8090)]


def percentile(values, q):
    """The q-quantile (0..1) of `values`, nan when there are none."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def cycle_messages(cycles):
    messages = []
    for _ in range(cycles):
        for enable, disable, port in SERVERS:
            messages.append(json.dumps({"type": enable, "port": port}))
            messages.append(json.dumps({"type": disable}))
    return messages


def healthz_once():
    """Seconds until a GET /healthz on a fresh connection is answered."""
    began = time.perf_counter()
    with socket.create_connection((BRIDGE_HOST, BRIDGE_PORT), timeout=30) as conn:
        conn.sendall(b"GET /healthz HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n")
        while conn.recv(4096):
            pass
    return time.perf_counter() - began


def ask_health(done, health):
    """On a thread of its own, so that the links' traffic does not delay its requests."""
    while not done.is_set():
        health.append(healthz_once())
        done.wait(HEALTH_INTERVAL)


async def main():
    token = sys.argv[1]
    cycles = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    url = f"ws://{BRIDGE_HOST}:{BRIDGE_PORT}/game-link?token={token}"
    async with websockets.connect(url, max_queue=None) as older:
        await asyncio.sleep(0.2)  # registered first, so the second link is the newer one
        async with websockets.connect(url, max_queue=None) as newer:
            await asyncio.sleep(0.2)
            halves = [cycle_messages(cycles // 2), cycle_messages(cycles - cycles // 2)]
            expected = sum(len(h) for h in halves)
            done = threading.Event()
            health = []
            failures = []

            async def fire(ws, messages):
                for message in messages:
                    await ws.send(message)

            async def count_replies():
                statuses = 0
                while statuses < expected:
                    message = json.loads(await newer.recv())
                    if not message.get("type", "").endswith("-status"):
                        continue
                    statuses += 1
                    if message.get("error"):
                        failures.append(message["error"])

            began = time.perf_counter()
            asker = threading.Thread(target=ask_health, args=(done, health))
            asker.start()
            await asyncio.gather(fire(older, halves[0]), fire(newer, halves[1]), count_replies())
            took = time.perf_counter() - began
            done.set()
            asker.join()

    print(f"{cycles} cycles (two links, 6 messages each): {took:.2f} s, "
          f"{cycles / took:.1f} cycles/s")
    print(f"GET /healthz meanwhile: {len(health)} requests, "
          f"p50 {percentile(health, 0.5) * 1000:.2f} ms, p99 {percentile(health, 0.99) * 1000:.2f} ms, "
          f"max {max(health, default=float('nan')) * 1000:.2f} ms")
    print(f"failed enables: {len(failures)}" + (f" (first: {failures[0]})" if failures else ""))


asyncio.run(main())
