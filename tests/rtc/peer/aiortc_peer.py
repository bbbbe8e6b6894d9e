#!/usr/bin/python3
"""A WebRTC peer on aiortc that speaks quorvane-rtc-peer's JSON lines, for data channel interop tests.

Usage: aiortc_peer.py (offer|answer) DURATION_SECONDS
Descriptions and candidates go out on standard output and come in on standard input; it opens or
accepts "quor-stats", answers "ping:" with "pong:", pings once a second, and prints one JSON line of
results on standard error at the end.
"""
import asyncio
import json
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def emit(message):
    print(json.dumps(message), flush=True)


async def main(role, duration):
    pc = RTCPeerConnection()
    result = {"event": "stats", "channelOpen": False, "label": "", "pongsReceived": 0, "pingsAnswered": 0,
              "pingsSent": 0, "errors": []}
    channels = []

    def attach(channel):
        channels.append(channel)
        result["label"] = channel.label

        def on_message(message):
            if not isinstance(message, str):
                return
            if message.startswith("ping:"):
                channel.send("pong:" + message[5:])
                result["pingsAnswered"] += 1
            elif message == "pong:aiortc":
                result["pongsReceived"] += 1

        channel.on("message", on_message)

    if role == "offer":
        attach(pc.createDataChannel("quor-stats"))
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "description", "sdpType": "offer", "sdp": pc.localDescription.sdp})
    else:
        pc.on("datachannel", attach)

    loop = asyncio.get_running_loop()

    async def read_input():
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                return
            try:
                message = json.loads(line)
                if message["type"] == "description":
                    await pc.setRemoteDescription(RTCSessionDescription(message["sdp"], message["sdpType"]))
                    if message["sdpType"] == "offer":
                        await pc.setLocalDescription(await pc.createAnswer())
                        emit({"type": "description", "sdpType": "answer", "sdp": pc.localDescription.sdp})
                elif message["type"] == "candidate":
                    text = message["candidate"]
                    if text.startswith("a="):
                        text = text[2:]
                    candidate = candidate_from_sdp(text.split(":", 1)[1])
                    candidate.sdpMid = message.get("mid")
                    await pc.addIceCandidate(candidate)
            except Exception as error:  # reported, never fatal: the peer may still connect
                result["errors"].append(str(error))

    reader = asyncio.ensure_future(read_input())
    end = loop.time() + duration
    while loop.time() < end:
        await asyncio.sleep(min(1.0, max(0.0, end - loop.time())))
        for channel in channels:
            if channel.readyState == "open":
                result["channelOpen"] = True
                channel.send("ping:aiortc")
                result["pingsSent"] += 1
    reader.cancel()
    result["connectionState"] = pc.connectionState
    await pc.close()
    print(json.dumps(result), file=sys.stderr, flush=True)
    return 0 if result["channelOpen"] else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main(sys.argv[1], float(sys.argv[2]))))
