"""GET /api/health every 20 ms from a process of its own, so that the load a
bench puts on the server never holds the poller back; keeps the worst
latency seen, and counts the polls not answered: each poll is one try, never
retried, as a monitor asks."""

import multiprocessing
import socket
import time


def _poll(port, stop, worst, failed):
    host = b"Host: 127.0.0.1:%d\r\n" % port
    while not stop.is_set():
        start = time.monotonic()
        reply = b""
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /api/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
            s.settimeout(60)
            while True:
                got = s.recv(4096)
                if not got:
                    break
                reply += got
            s.close()
        except OSError:
            pass
        if reply.startswith(b"HTTP/1.1 200"):
            worst.value = max(worst.value, time.monotonic() - start)
        else:
            failed.value += 1
        time.sleep(0.02)


class HealthWatch:
    def __init__(self, port):
        self._stop = multiprocessing.Event()
        self._worst = multiprocessing.Value("d", 0.0)
        self._failed = multiprocessing.Value("i", 0)
        self._process = multiprocessing.Process(
            target=_poll, args=(port, self._stop, self._worst, self._failed))
        self._process.start()

    def end(self):
        """Stops polling; the worst latency in seconds of the polls answered."""
        self._stop.set()
        self._process.join()
        return self._worst.value

    def failed(self):
        """How many polls were not answered on their one try (after end())."""
        return self._failed.value
