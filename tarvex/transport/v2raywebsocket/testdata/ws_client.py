# A python3-websockets client for our WebSocket server: echo, ping/pong, a large message, close.
import asyncio
import sys

import websockets


async def main(port):
    async with websockets.connect(
        f"ws://127.0.0.1:{port}/ws", max_size=None, ping_interval=None
    ) as ws:
        await ws.send(b"hello")
        got = await asyncio.wait_for(ws.recv(), 10)
        assert got == b"hello", got
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        big = bytes(range(256)) * 4096
        await ws.send(big)
        got = b""
        while len(got) < len(big):
            got += await asyncio.wait_for(ws.recv(), 10)
        assert got == big, len(got)
        await ws.close(code=1000, reason="done")
        print("close", ws.close_code)


asyncio.run(main(int(sys.argv[1])))
