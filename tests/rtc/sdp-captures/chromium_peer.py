#!/usr/bin/python3
"""Headless Chromium as the other side of session description tests (page: chromium_peer.html).

  chromium_peer.py capture OUTDIR   writes chromium-offer.sdp and chromium-answer.sdp
  chromium_peer.py answer OFFER     applies OFFER (a file) as remote description, prints the answer;
                                    exit status 0 only when Chromium accepted the offer

Run it inside a private network namespace with only loopback: Chromium's background services are
switched off, and it reaches nothing but its own page.
"""
import base64
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

HERE = pathlib.Path(__file__).resolve().parent
FLAGS = [
    "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-quic",
    "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
    "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
    "--enable-logging=stderr", "--v=0",
]
LINE = re.compile(r'"(OFFER|ANSWER|ERROR):([A-Za-z0-9+/=]*)"|"DONE"')


def run_page(mode, remote_offer=""):
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as work:
        work = pathlib.Path(work)
        shutil.copy(HERE / "chromium_peer.html", work / "page.html")
        (work / "remote-offer.js").write_text("const REMOTE_OFFER = " + json.dumps(remote_offer) + ";\n")
        command = ["chromium", *FLAGS, "--user-data-dir=" + str(work / "profile"),
                   (work / "page.html").as_uri() + "#" + mode]
        # A session of its own, so that the browser's helper processes end with it.
        process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                   start_new_session=True)
        stop = lambda: os.killpg(process.pid, signal.SIGKILL)  # noqa: E731
        timer = threading.Timer(90, stop)
        timer.start()
        results = {}
        try:
            for line in process.stderr:
                match = LINE.search(line)
                if not match:
                    continue
                if match.group(1) is None:
                    break
                results[match.group(1)] = base64.b64decode(match.group(2)).decode("utf-8")
        finally:
            timer.cancel()
            stop()
            process.wait()
        return results


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("capture", "answer"):
        sys.stderr.write(__doc__)
        return 2
    if sys.argv[1] == "capture":
        results = run_page("capture")
        if "ERROR" in results or "OFFER" not in results or "ANSWER" not in results:
            sys.stderr.write("chromium: %s\n" % results.get("ERROR", "no result"))
            return 1
        outdir = pathlib.Path(sys.argv[2])
        (outdir / "chromium-offer.sdp").write_text(results["OFFER"])
        (outdir / "chromium-answer.sdp").write_text(results["ANSWER"])
        return 0
    results = run_page("answer", pathlib.Path(sys.argv[2]).read_text())
    if "ERROR" in results or "ANSWER" not in results:
        sys.stderr.write("chromium refused the offer: %s\n" % results.get("ERROR", "no result"))
        return 1
    sys.stdout.write(results["ANSWER"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
