#!/usr/bin/python3
"""GStreamer webrtcbin as the other side of session description tests.

  gstreamer_peer.py capture OUTDIR   writes gstreamer-offer.sdp (H.264 and Opus senders, a data
                                     channel) and gstreamer-answer.sdp (a second webrtcbin's answer)
"""
import pathlib
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

PIPELINE = (
    "webrtcbin name=offerer bundle-policy=max-bundle "
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! videoconvert ! "
    "x264enc tune=zerolatency ! rtph264pay config-interval=-1 ! "
    "application/x-rtp,media=video,encoding-name=H264,payload=102 ! offerer. "
    "audiotestsrc is-live=true ! opusenc ! rtpopuspay ! "
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111 ! offerer. "
    "webrtcbin name=answerer bundle-policy=max-bundle"
)


def main():
    if len(sys.argv) != 3 or sys.argv[1] != "capture":
        sys.stderr.write(__doc__)
        return 2
    outdir = pathlib.Path(sys.argv[2])
    Gst.init(None)
    pipeline = Gst.parse_launch(PIPELINE)
    offerer = pipeline.get_by_name("offerer")
    answerer = pipeline.get_by_name("answerer")
    loop = GLib.MainLoop()
    result = {"status": 1}

    def on_answer(promise, _):
        reply = promise.get_reply()
        answer = reply.get_value("answer")
        answerer.emit("set-local-description", answer, None)
        (outdir / "gstreamer-answer.sdp").write_text(answer.sdp.as_text())
        result["status"] = 0
        loop.quit()

    def on_offer(promise, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer")
        offerer.emit("set-local-description", offer, None)
        (outdir / "gstreamer-offer.sdp").write_text(offer.sdp.as_text())
        answerer.emit("set-remote-description", offer, None)
        answerer.emit("create-answer", None, Gst.Promise.new_with_change_func(on_answer, None))

    def on_negotiation_needed(element):
        element.emit("create-offer", None, Gst.Promise.new_with_change_func(on_offer, None))

    offerer.connect("on-negotiation-needed", on_negotiation_needed)
    pipeline.set_state(Gst.State.PLAYING)
    offerer.emit("create-data-channel", "quor-stats", None)
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    pipeline.set_state(Gst.State.NULL)
    return result["status"]


if __name__ == "__main__":
    sys.exit(main())
