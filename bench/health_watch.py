"""GET /api/health every 20 ms from a process of its own, so that the load a
bench puts on the server never holds the poller back; keeps the worst
latency seen."""

import multiprocessing
import socket
import time


def _poll(port, stop, worst):
    host = b"Host: 127.0.0.1:%d\r\n" % port
    while not stop.is_set():
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /api/health HTTP/1.1\r\n" + host + b"Connection: close\r\n\r\n")
        s.settimeout(60)
        while s.recv(4096):
            pass
        s.close()
        worst.value = max(worst.value, time.monotonic() - start)
        time.sleep(0.02)


class HealthWatch:
    def __init__(self, port):
        self._stop = multiprocessing.Event()
        self._worst = multiprocessing.Value("d", 0.0)
        self._process = multiprocessing.Process(target=_poll, args=(port, self._stop, self._worst))
        self._process.start()

    def end(self):
        """Stops polling; the worst latency in seconds."""
        self._stop.set()
        self._process.join()
        return self._worst.value
