#!/usr/bin/python3
"""aiortc as the other side of session description tests.

  aiortc_peer.py capture OUTDIR   writes aiortc-offer.sdp (video, audio, data channel) and
                                  aiortc-answer.sdp (a second peer's answer to it)
  aiortc_peer.py answer OFFER     applies OFFER (a file) as remote description, prints the answer;
                                  exit status 0 only when aiortc accepted the offer
"""
import asyncio
import pathlib
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription


async def capture(outdir):
    offerer = RTCPeerConnection()
    offerer.addTransceiver("video", direction="sendrecv")
    offerer.addTransceiver("audio", direction="sendrecv")
    offerer.createDataChannel("quor-stats")
    await offerer.setLocalDescription(await offerer.createOffer())
    (outdir / "aiortc-offer.sdp").write_text(offerer.localDescription.sdp)

    answerer = RTCPeerConnection()
    await answerer.setRemoteDescription(offerer.localDescription)
    await answerer.setLocalDescription(await answerer.createAnswer())
    (outdir / "aiortc-answer.sdp").write_text(answerer.localDescription.sdp)
    await offerer.close()
    await answerer.close()


async def answer(offer_path):
    peer = RTCPeerConnection()
    offer = RTCSessionDescription(sdp=pathlib.Path(offer_path).read_text(), type="offer")
    await peer.setRemoteDescription(offer)
    await peer.setLocalDescription(await peer.createAnswer())
    sys.stdout.write(peer.localDescription.sdp)
    await peer.close()


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("capture", "answer"):
        sys.stderr.write(__doc__)
        return 2
    if sys.argv[1] == "capture":
        asyncio.run(asyncio.wait_for(capture(pathlib.Path(sys.argv[2])), 60))
    else:
        asyncio.run(asyncio.wait_for(answer(sys.argv[2]), 60))
    return 0


if __name__ == "__main__":
    sys.exit(main())
