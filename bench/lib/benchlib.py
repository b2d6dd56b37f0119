"""What the Python bench clients share: WebSocket connections that carry only the measured
traffic, receiving until a deadline, percentiles. Loopback only."""

import asyncio
import time

import websockets


def connect(uri, **options):
    # No compression and no keep-alive pings: only the measured traffic on the wire.
    return websockets.connect(uri, compression=None, ping_interval=None, max_size=None, open_timeout=10,
                              **options)


async def messages_until(ws, deadline_s):
    """Yields (arrival in monotonic ns, text) until `deadline_s` (time.monotonic) or the close."""
    while (remaining := deadline_s - time.monotonic()) > 0:
        try:
            text = await asyncio.wait_for(ws.recv(), remaining)
        except (asyncio.TimeoutError, websockets.ConnectionClosed):
            return
        yield time.monotonic_ns(), text


def percentile(values, q):
    """The q-quantile (0..1) of `values`, nan when there are none."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]
