#!/usr/bin/python3
"""Music API against the sqlite3 command-line tool on the same library.db.

Builds a synthetic library of 100,000 tracks in 8,000 albums (the schema from one start of the real
program, the rows written here through sqlite3), starts the real program on a free loopback port and
measures p50/p95 of each case over keep-alive HTTP; right after each case the same statements run
in one sqlite3 process on the same file (`.timer on`, `.parameter set`), and the per-request sum of
their "Run Time: real" figures gives the floor's p50/p95.

Usage: bench/music_api.py [build dir] [requests per case]
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"
N = int(sys.argv[2]) if len(sys.argv) > 2 else 200
BIN = os.path.join(ROOT, BUILD, "brindlehub") if not os.path.isabs(BUILD) else os.path.join(BUILD, "brindlehub")

TRACKS, ALBUMS, DIRS = 100_000, 8_000, 20

TRACK_SELECT = """SELECT t.id, t.title, t.artist, a.title, t.album_id, t.genre,
    t.year, t.disc_number, t.track_number, t.duration, t.is_favorite, t.directory_id,
    COALESCE(t.artwork_path, a.artwork_path), t.path
    FROM music_tracks t JOIN music_albums a ON a.id = t.album_id"""
ALBUM_SELECT = """SELECT a.id, a.title, a.artist, a.genre, a.year,
    COUNT(t.id), MIN(CASE WHEN COALESCE(t.artwork_path,a.artwork_path) IS NOT NULL THEN t.id END),
    a.album_key, MIN(t.title)
    FROM music_albums a JOIN music_tracks t ON t.album_id = a.id AND t.is_available = 1"""
TRACK_ORDER = " ORDER BY t.artist COLLATE NOCASE, a.title COLLATE NOCASE, t.disc_number, t.track_number, t.id"
Q_GENRE_TRACKS = " WHERE t.is_available = 1 AND (t.title LIKE ?1 OR t.artist LIKE ?2 OR a.title LIKE ?3) AND (t.genre = ?4 OR a.genre = ?5)"
Q_GENRE_ALBUMS = " WHERE t.is_available = 1 AND (a.title LIKE ?1 OR a.artist LIKE ?2) AND (t.genre = ?3 OR a.genre = ?4)"
SEED = 12_345

FILL = f"""
PRAGMA journal_mode=WAL;
BEGIN;
CREATE TEMP TABLE genres (i INTEGER PRIMARY KEY, name TEXT);
INSERT INTO genres VALUES (0,'Rock'),(1,'Pop'),(2,'Jazz'),(3,'Blues'),(4,'Folk'),(5,'Metal'),(6,'Soul'),(7,'Funk'),
  (8,'Electronic'),(9,'Hip Hop'),(10,'Classical'),(11,'Country'),(12,'Reggae'),(13,'Punk'),(14,'Ambient'),(15,'rock');
CREATE TEMP TABLE words (i INTEGER PRIMARY KEY, w TEXT);
INSERT INTO words VALUES (0,'Love'),(1,'Night'),(2,'Blue'),(3,'Fire'),(4,'River'),(5,'Gold'),(6,'Road'),(7,'Rain'),
  (8,'Heart'),(9,'Stone'),(10,'Light');
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {DIRS})
INSERT INTO watch_directories (id, path, name)
  SELECT i, '/bench/music/d' || i, CASE WHEN i % 5 = 0 THEN NULL ELSE 'Folder ' || i END FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {ALBUMS})
INSERT INTO music_albums (id, album_key, title, artist, genre, year, artwork_path)
  SELECT i, CASE WHEN i % 97 = 0 THEN 'untagged:/bench/' || i ELSE 'bench:' || i END,
         (SELECT w FROM words WHERE words.i = n.i % 11) || ' ' || (SELECT w FROM words WHERE words.i = (n.i / 11) % 11) || ' ' || i,
         'Artist ' || (i % 1500), (SELECT name FROM genres WHERE genres.i = n.i % 16), 1960 + i % 64,
         CASE WHEN i % 3 = 0 THEN '/bench/covers/' || i || '.jpg' END
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {TRACKS})
INSERT INTO music_tracks (id, path, directory_id, album_id, title, artist, genre, year, disc_number, track_number,
                          duration, artwork_path, is_favorite, is_available)
  SELECT i, '/bench/music/' || i || '.mp3', 1 + ((i - 1) * {ALBUMS} / {TRACKS}) % {DIRS}, 1 + (i - 1) * {ALBUMS} / {TRACKS},
         (SELECT w FROM words WHERE words.i = (n.i * 7) % 11) || ' ' || (SELECT w FROM words WHERE words.i = (n.i / 3) % 11) || ' ' || i,
         CASE WHEN i % 10 = 0 THEN 'Guest ' || (i % 700) ELSE 'Artist ' || ((1 + (i - 1) * {ALBUMS} / {TRACKS}) % 1500) END,
         CASE WHEN i % 9 = 0 THEN 'Rock; Pop' WHEN i % 23 = 0 THEN NULL
              ELSE (SELECT name FROM genres WHERE genres.i = (1 + (n.i - 1) * {ALBUMS} / {TRACKS}) % 16) END,
         CASE WHEN i % 31 = 0 THEN NULL ELSE 1960 + (1 + (i - 1) * {ALBUMS} / {TRACKS}) % 64 END,
         1, 1 + (i - 1) % 12, 120 + i % 240, CASE WHEN i % 17 = 0 THEN '/bench/covers/t' || i || '.jpg' END,
         CASE WHEN i % 50 = 0 THEN 1 ELSE 0 END, CASE WHEN i % 40 = 0 THEN 0 ELSE 1 END
  FROM n;
COMMIT;
"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(data, port):
    env = dict(os.environ, TESSARA_PORTABLE_DATA=data, TESSARA_PORT=str(port), TESSARA_TASK_QUEUE_WORKERS="2")
    log = open(os.path.join(os.path.dirname(data), "program.log"), "ab")
    proc = subprocess.Popen([BIN], env=env, stdout=log, stderr=subprocess.STDOUT)
    for _ in range(600):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/api/music/facets")
            if c.getresponse().status == 200:
                return proc
        except OSError:
            pass
        time.sleep(0.1)
    proc.kill()
    sys.exit("the program did not start")


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=60)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def api_times(port, path, n):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    times = []
    for i in range(n + 5):  # five warm-up requests
        t0 = time.perf_counter()
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        dt = (time.perf_counter() - t0) * 1000
        if r.status != 200:
            sys.exit(f"{path}: {r.status} {body[:200]!r}")
        if i >= 5:
            times.append(dt)
    return times, json.loads(body)


def sql_param(v):
    return str(v) if isinstance(v, int) else "'" + v.replace("'", "''") + "'"


def sqlite_times(db, statements, n):
    """statements: [(sql, [params])]; one request = all of them. Returns per-request sums in ms."""
    script = [".timer on", ".output /dev/null"]
    for _ in range(n + 5):
        for sql, params in statements:
            script.append(".parameter clear")
            for i, v in enumerate(params, 1):
                script.append(f".parameter set ?{i} {sql_param(v)}")
            script.append(sql.replace("\n", " ") + ";")
    out = subprocess.run(["sqlite3", db], input="\n".join(script) + "\n", capture_output=True, text=True, check=True).stdout
    real = [float(x) * 1000 for x in re.findall(r"Run Time: real ([0-9.]+)", out)]
    k = len(statements)
    # ".parameter" lines are timed too; only the statements' lines count.
    real = real[-(n + 5) * k:] if len(real) >= (n + 5) * k else real
    sums = [sum(real[j * k:(j + 1) * k]) for j in range(len(real) // k)]
    return sums[5:]


def main():
    if not os.path.exists(BIN):
        sys.exit(f"program not found: {BIN}")
    work = tempfile.mkdtemp(prefix="music-bench-")
    try:
        data = os.path.join(work, "data")
        os.makedirs(data)
        port = free_port()
        stop(start(data, port))  # the schema
        db = os.path.join(data, "library.db")
        t0 = time.time()
        subprocess.run(["sqlite3", db], input=FILL, text=True, check=True, capture_output=True)
        fill_s = time.time() - t0
        proc = start(data, port)
        try:
            q, genre = "%love%", "Rock"
            cases = [
                ("tracks page 1, q=love, genre=Rock", "/api/music/tracks?q=love&genre=Rock",
                 [("SELECT COUNT(*) FROM music_tracks t JOIN music_albums a ON a.id=t.album_id" + Q_GENRE_TRACKS, [q, q, q, genre, genre]),
                  (TRACK_SELECT + Q_GENRE_TRACKS + TRACK_ORDER + " LIMIT ?6 OFFSET ?7", [q, q, q, genre, genre, 48, 0])]),
                ("tracks page 1000", "/api/music/tracks?page=1000",
                 [("SELECT COUNT(*) FROM music_tracks t JOIN music_albums a ON a.id=t.album_id WHERE t.is_available = 1", []),
                  (TRACK_SELECT + " WHERE t.is_available = 1" + TRACK_ORDER + " LIMIT ?1 OFFSET ?2", [48, 48 * 999])]),
                ("albums page 1, q=love, genre=Rock", "/api/music/albums?q=love&genre=Rock",
                 [("SELECT COUNT(DISTINCT a.id) FROM music_albums a JOIN music_tracks t ON t.album_id=a.id" + Q_GENRE_ALBUMS, [q, q, genre, genre]),
                  (ALBUM_SELECT + Q_GENRE_ALBUMS + " GROUP BY a.id ORDER BY a.artist COLLATE NOCASE, a.title COLLATE NOCASE LIMIT ?5 OFFSET ?6",
                   [q, q, genre, genre, 48, 0])]),
                ("facets", "/api/music/facets",
                 [("SELECT DISTINCT artist FROM music_tracks WHERE is_available=1 ORDER BY artist COLLATE NOCASE", []),
                  ("SELECT DISTINCT a.title FROM music_albums a JOIN music_tracks t ON t.album_id=a.id WHERE t.is_available=1 ORDER BY a.title COLLATE NOCASE", []),
                  ("SELECT DISTINCT genre FROM music_tracks WHERE is_available=1 AND genre IS NOT NULL ORDER BY genre COLLATE NOCASE", []),
                  ("SELECT DISTINCT year FROM music_tracks WHERE is_available=1 AND year IS NOT NULL ORDER BY year DESC", []),
                  ("SELECT id,name,path FROM watch_directories WHERE id IN (SELECT DISTINCT directory_id FROM music_tracks WHERE is_available=1) ORDER BY COALESCE(name,path)", [])]),
                ("related (seed 12345, 20 picks)", f"/api/music/tracks/{SEED}/related", None),
            ]
            print(f"machine: {os.cpu_count()} cores, {os.uname().release}; load average {open('/proc/loadavg').read().split()[:3]}")
            print(f"library: {TRACKS} tracks in {ALBUMS} albums, filled by sqlite3 in {fill_s:.1f} s; {N} requests per case after 5 warm-up")
            print(f"| case | API p50 | API p95 | sqlite3 p50 | sqlite3 p95 | target p50 | met |")
            print(f"|---|---|---|---|---|---|---|")
            for name, path, statements in cases:
                times, body = api_times(port, path, N)
                if statements is None:
                    picks = [t["id"] for t in body["tracks"]]
                    statements = [(TRACK_SELECT + " WHERE t.id = ?1 AND t.is_available = 1", [SEED]),
                                  ("SELECT t.id, t.artist, t.genre, t.year FROM music_tracks t JOIN music_albums a ON a.id = t.album_id WHERE t.is_available = 1 AND t.id != ?1", [SEED])]
                    statements += [(TRACK_SELECT + " WHERE t.id = ?1", [p]) for p in picks]
                    target = 80.0
                    floor = sqlite_times(db, statements, N)
                    met = statistics.median(times) < target
                    target_text = "< 80 ms"
                else:
                    floor = sqlite_times(db, statements, N)
                    target = 1.25 * statistics.median(floor) + 3
                    met = statistics.median(times) <= target
                    target_text = f"<= {target:.1f} ms"
                print(f"| {name} | {pct(times, 50):.2f} ms | {pct(times, 95):.2f} ms | {pct(floor, 50):.2f} ms | "
                      f"{pct(floor, 95):.2f} ms | {target_text} | {'yes' if met else 'NO'} |", flush=True)
            print(f"load average after: {open('/proc/loadavg').read().split()[:3]}")
        finally:
            stop(proc)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
