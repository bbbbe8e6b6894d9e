#!/usr/bin/python3
"""An aioice ICE agent driven over stdin/stdout, for interoperability tests of our agent.

Lines out: "ufrag U", "pwd P", "cand SDP" (one per candidate), "gathered", "connected", "failed REASON",
"recv TEXT". Lines in: "ufrag U", "pwd P", "cand SDP", "end" (no more remote candidates), "go" (start the
checks), "go-after-early-check" (start once one of the peer's checks has arrived), "send TEXT", "quit".
Every datagram received after connecting is reported and echoed back as "echo:TEXT".
"""
import asyncio
import sys

import aioice


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


async def wait_for_early_check(conn):
    for _ in range(500):
        if conn._early_checks:
            return
        await asyncio.sleep(0.02)


async def receive_loop(conn):
    while True:
        data = await conn.recv()
        text = data.decode(errors="replace")
        emit("recv " + text)
        if not text.startswith("echo:"):
            await conn.send(b"echo:" + data)


async def main():
    controlling = sys.argv[1] == "controlling"
    conn = aioice.Connection(ice_controlling=controlling, components=1, use_ipv6=False)
    await conn.gather_candidates()
    emit("ufrag " + conn.local_username)
    emit("pwd " + conn.local_password)
    for candidate in conn.local_candidates:
        emit("cand " + candidate.to_sdp())
    emit("gathered")

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    receiver = None
    while True:
        raw = await reader.readline()
        if not raw:
            break
        line = raw.decode().rstrip("\n")
        command, _, rest = line.partition(" ")
        if command == "ufrag":
            conn.remote_username = rest
        elif command == "pwd":
            conn.remote_password = rest
        elif command == "cand":
            await conn.add_remote_candidate(aioice.Candidate.from_sdp(rest))
        elif command == "end":
            await conn.add_remote_candidate(None)
        elif command in ("go", "go-after-early-check"):
            if command == "go-after-early-check":
                await wait_for_early_check(conn)
            try:
                await conn.connect()
            except Exception as error:  # reported to the test, which decides
                emit("failed " + str(error))
                continue
            emit("connected")
            await conn.send(b"hello from aioice")
            receiver = asyncio.ensure_future(receive_loop(conn))
        elif command == "send":
            await conn.send(rest.encode())
        elif command == "quit":
            break
    if receiver:
        receiver.cancel()
    await conn.close()


asyncio.run(main())
