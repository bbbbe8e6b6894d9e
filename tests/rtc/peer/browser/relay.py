#!/usr/bin/python3
"""Pairs quorvane-rtc-peer with headless Chromium on 127.0.0.1 and prints both results.

Usage: relay.py PORT SECONDS PROFILE_DIR (offer|answer) TOOL [TOOL ARGUMENTS...]
The role is the browser's.
The page (page.html) polls GET /signal for the tool's JSON lines and posts its own to POST /signal;
it posts its getStats() figures to /result. Prints one JSON object: {"browser": ..., "tool": ...}.
"""
import json
import os
import subprocess
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT = int(sys.argv[1])
SECONDS = float(sys.argv[2])
PROFILE = sys.argv[3]
ROLE = sys.argv[4]
TOOL = sys.argv[5:]
HERE = os.path.dirname(os.path.abspath(__file__))

outgoing = []          # the tool's lines, waiting for the page
lock = threading.Lock()
finished = threading.Event()
browser_result = {}

tool = subprocess.Popen(TOOL, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def read_tool():
    for line in tool.stdout:
        if line.strip():
            with lock:
                outgoing.append(json.loads(line))


tool_errors = []


def read_tool_errors():
    for line in tool.stderr:
        tool_errors.append(line.rstrip('\n'))


threading.Thread(target=read_tool, daemon=True).start()
threading.Thread(target=read_tool_errors, daemon=True).start()


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def reply(self, body, content_type='application/json'):
        data = body.encode()
        self.send_response(200)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path.startswith('/signal'):
            with lock:
                lines = list(outgoing)
                outgoing.clear()
            self.reply(json.dumps(lines))
        else:
            with open(os.path.join(HERE, 'page.html')) as page:
                self.reply(page.read(), 'text/html')

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0))).decode()
        if self.path == '/signal':
            tool.stdin.write(body + '\n')
            tool.stdin.flush()
        elif self.path == '/result':
            browser_result.update(json.loads(body))
            finished.set()
        self.reply('{}')


server = ThreadingHTTPServer(('127.0.0.1', PORT), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()

chromium = subprocess.Popen([
    'chromium', '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
    '--user-data-dir=' + PROFILE, '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
    '--autoplay-policy=no-user-gesture-required',
    'http://127.0.0.1:%d/?seconds=%g&role=%s' % (PORT, SECONDS, ROLE)],
    stdout=subprocess.DEVNULL, stderr=open(os.path.join(PROFILE, 'chromium.log'), 'w'))

finished.wait(SECONDS + 30)
chromium.kill()
chromium.wait()
tool.stdin.close()  # the tool runs with --stop-on-eof: it ends now and prints its statistics
try:
    tool.wait(timeout=SECONDS + 20)
except subprocess.TimeoutExpired:
    tool.kill()
    tool.wait()
server.shutdown()
stats = [json.loads(line) for line in tool_errors if line.startswith('{') and '"event":"stats"' in line]
print(json.dumps({'browser': browser_result, 'tool': stats[-1] if stats else {}, 'toolLog': tool_errors[-20:]}))
