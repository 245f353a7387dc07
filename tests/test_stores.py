"""The two stores behind ruvo.db, a SQLite file and a PostgreSQL server,
held to the same behaviour; and what only a server has: many machines'
writers at once, a server that is down, `ruvo push`."""

import json
import os
import subprocess
import sys
import time

import msgpack
import pytest
from _cli import child_env, write
from _documents import call, plugin, ret
from _documents import document as make_document

from ruvo import cli, db
from ruvo.cli.common import db_path, display_path
from ruvo.decode import EXT_BIGINT

KIB = 1024


def marker(type_, ts, **fields):
    # A fixed frame id, so that the same trace makes the same document.
    return {**plugin(type_, ts, **fields), "frame_id": f"frm_{type_}"}


def traced(trace_id: str, nodeid: str | None = None, outcome: str | None = None, *, kib: int = 0,
                  left_out: str | None = None) -> bytes:
    noise = os.urandom(kib * KIB).hex()[: kib * KIB] if kib else ""
    records = [call("frm_1", "t.work", "t.py:1", 1.0, locals={"blob": noise}), ret("frm_1", "t.work", "t.py:2", 1.5)]
    if nodeid is not None:
        records = [marker("start_test", 0.5, nodeid=nodeid), *records,
                   marker("end_test", 2.0, nodeid=nodeid, outcome=outcome)]
    if left_out is not None:
        records.append(marker("ruvo", 2.5, subtype="left_out", message=left_out))
    return msgpack.packb(make_document(records, trace_id=trace_id))


def save_run(target, key, traces, *, kib=0):
    db.begin_run(target, "pytest", key=key, command=f"pytest {key}")
    for trace_id, outcome in traces:
        db.save_trace_in_sqlite(target, trace_id, timeout=5,
                                msgpack=traced(trace_id, f"t.py::{trace_id[:-1]}", outcome, kib=kib))
    db.finish_run(target, passed=sum(o == "passed" for _, o in traces), failed=sum(o == "failed" for _, o in traces),
                  skipped=0)


def used(target) -> int:
    """The bytes a store counts against its cap: a file's pages, a server's documents."""
    if isinstance(target, str):
        from ruvo.db import postgres

        return postgres.used_bytes(target)
    import sqlite3

    from ruvo.db import runs

    with sqlite3.connect(target) as connection:
        return runs.used_bytes(connection)


@pytest.fixture
def store(store_target):
    """Each kind of store in turn, left without a cap or a run of this test's."""
    yield store_target
    db.set_max_bytes(store_target, db.DEFAULT_MAX_BYTES)
    db.end_run(store_target)


def test_saving_listing_and_reading(store):
    with pytest.raises(db.TraceNotFound):
        db.list_traces(store)
    save_run(store, "first", [("flaky1", "failed"), ("steady1", "passed")])
    save_run(store, "second", [("flaky2", "passed")])
    db.save_trace_in_sqlite(store, "cut", timeout=5, msgpack=traced("cut", left_out="3 values"))
    rows = db.list_traces(store)
    assert [(row.trace_id, row.test_nodeid, row.outcome, row.records) for row in rows] == [
        ("cut", None, None, 3), ("flaky2", "t.py::flaky", "passed", 4), ("steady1", "t.py::steady", "passed", 4),
        ("flaky1", "t.py::flaky", "failed", 4)]
    assert [row.trace_id for row in db.list_traces(store, 2)] == ["cut", "flaky2"]
    runs = db.list_runs(store)
    # The trace saved outside any begun run makes a run of its own.
    assert [(run.kind, run.command, run.passed, run.failed, run.traces) for run in runs[1:]] == [
        ("pytest", "pytest second", 1, 0, 1), ("pytest", "pytest first", 1, 1, 2)]
    assert runs[0].kind == "process" and runs[0].traces == 1
    first = runs[2].run_id
    assert [row.trace_id for row in db.list_traces(store, run=first)] == ["steady1", "flaky1"]
    assert db.latest_trace_id(store) == "cut"
    assert db.latest_trace_id_of_test(store, "t.py::flaky") == "flaky2"
    assert db.latest_trace_id_of_test(store, "t.py::flaky", outcome="failed") == "flaky1"
    assert db.latest_trace_id_of_test(store, "t.py::flaky", run=first) == "flaky1"
    with pytest.raises(db.TraceNotFound, match=r"^no passing trace of test t.py::flaky of run \d+ in "):
        db.latest_trace_id_of_test(store, "t.py::flaky", outcome="passed", run=first)
    assert db.stored_trace_ids(store, {"cut", "flaky1", "gone"}) == {"cut", "flaky1"}
    assert db.stored_trace_ids(store, {"cut", "flaky1"}, left_out=True) == {"cut"}
    assert db.left_out_message(store, "cut") == "3 values"
    assert db.left_out_message(store, "flaky1") is None
    assert db.trace_size(store, "flaky1") == len(traced("flaky1", "t.py::flaky", "failed"))
    assert db.trace_size(store, "gone") is None
    # Documents come back as saved, whole or streamed.
    assert db.load_documents(store, "steady1") == [traced("steady1", "t.py::steady", "passed")]
    with db.open_documents(store, "steady1") as readers:
        assert [reader.read() for reader in readers] == [traced("steady1", "t.py::steady", "passed")]
    assert [record["qualname"] for record in db.load_trace(store, "flaky2")["frames_of_interest"]
            if record["type"] == "frame"] == ["t.work", "t.work"]
    with pytest.raises(db.TraceNotFound, match="^no trace nope in "):
        db.load_documents(store, "nope")


def test_find_answers_alike_from_either_store(store, capsys):
    from ruvo.db import index
    from ruvo.search import parse_query

    save_run(store, "first", [("flaky1", "failed"), ("steady1", "passed")])
    found = index.find(store, parse_query(["--function", "t.work"]), test="t.py::flaky")
    assert [(hit.trace_id, hit.qualname, hit.path) for hit in found.hits] == [("flaky1", "t.work", "t.py:1")]
    assert (found.traces, found.scanned) == (1, 0)
    both = index.find(store, parse_query(["--function", "t.work"]))
    assert [hit.trace_id for hit in both.hits] == ["steady1", "flaky1"]
    assert cli.main(["find", "--function", "t.work", "--db", str(store)]) == 0
    out, err = capsys.readouterr()
    assert len(out.splitlines()) == 2
    assert err == f"ruvo: 2 hits in 2 traces of {display_path(store)}\n"


@pytest.mark.parametrize("helper", ["works", "dies"])
def test_a_helper_process_indexes_the_batches_as_they_are_stored(store, monkeypatch, helper):
    from ruvo.db import batching, index, index_aside, postgres
    from ruvo.db.store import Store
    from ruvo.search import parse_query

    indexed_here = []
    for kind in (Store, postgres.ServerStore):
        def counted(self, trace_ids, *args, original=kind.index_later, **kwargs):
            # This test's traces only: other tests' writers may finish meanwhile.
            indexed_here.extend(trace_id for trace_id in trace_ids if trace_id.startswith("aside_"))
            return original(self, trace_ids, *args, **kwargs)

        monkeypatch.setattr(kind, "index_later", counted)
    if helper == "dies":
        sent = index_aside.IndexAside.send

        def dying(self, trace_ids):
            done = sent(self, trace_ids)
            if done:  # after the first batch
                self.process.kill()
                self.process.wait()
            return done

        monkeypatch.setattr(index_aside.IndexAside, "send", dying)
    db.begin_run(store, "pytest", key="aside", command="pytest")
    batching.start_batching(store, index_aside=True)
    for batch in range(3):
        for n in range(10):
            trace_id = f"aside_{batch}_{n}"
            db.save_trace_in_sqlite(store, trace_id, timeout=5, msgpack=traced(trace_id, "t.py::x"))
        batching.flush()
    batching.stop_batching()
    found = index.find(store, parse_query(["--function", "t.work"]))
    assert (len(found.hits), found.traces, found.scanned) == (30, 30, 0)
    # Indexed beside the writer; where the helper died, what it had not done, here.
    assert len(indexed_here) == (0 if helper == "works" else 30)


def numbers_records():
    """Values a typed store could blur: ints past a double's precision,
    zeros of both signs, infinity, big ints, NUL in strings."""
    return [
        call("n1", "m.exact", "m.py:1", 0.1, locals={"big": 2**53 + 1, "f": 2.0**53, "z": -0.0, "i": float("inf")}),
        ret("n1", "m.exact", "m.py:2", 0.2, value=msgpack.ExtType(EXT_BIGINT, str(10**30).encode()), locals={"s": "a\x00b", "t": "true"}),
        call("n2", "m.exact", "m.py:1", 0.3, locals={"big": 2.0**53, "f": 2**53, "z": 0, "i": 1, "t": True}),
        ret("n2", "m.exact", "m.py:2", 0.4, value=-(2**63), locals={"s": "ab"}),
    ]


NUMBER_QUERIES = [["big=9007199254740993"], ["big=9007199254740992"], ["big=9007199254740992.0"],
                  ["f=9007199254740992"], ["z=0"], ["z=-0.0"], ["i=1e999"], ["t=True"], ["t=1"], ["t='true'"],
                  ["--return", str(10**30)], ["--return", str(-(2**63))], ["--text", "\x00"], ["--text", "b"],
                  ["s='a\\x00b'"], ["--function", "exact"]]


def test_the_servers_index_answers_as_sqlites(postgres_url, tmp_path, monkeypatch):
    from test_find import QUERIES, shop_records

    from ruvo.db import index
    from ruvo.search import parse_query

    sqlite = tmp_path / "t.sqlite3"
    stores = [sqlite, postgres_url]

    def save(trace_id, records):
        for target in stores:
            db.save_trace_in_sqlite(target, trace_id, timeout=5,
                                    msgpack=msgpack.packb(make_document(records, trace_id=trace_id)))

    def answers(query, **scope):
        found = [index.find(target, query, **scope) for target in stores]
        return [([(h.trace_id, h.qualname, h.path, h.entries) for h in f.hits], f.traces, f.scanned, f.cut,
                 f.cut_reasons) for f in found]

    def alike(query, **scope):
        on_sqlite, on_server = answers(query, **scope)
        assert on_server == on_sqlite, query
        return on_sqlite

    for target in stores:
        db.begin_run(target, "run", key="old")
    save("trc_SHOP", shop_records())
    save("trc_NUM", numbers_records())
    for target in stores:
        db.begin_run(target, "run", key="new")
    save("trc_SHOP2", shop_records())
    for query, expected in QUERIES:
        assert len(alike(query)[0]) == 2 * len(expected), query
    assert [len(alike(parse_query(argv))[0]) for argv in NUMBER_QUERIES] == [1, 1, 1, 2, 2, 2, 1, 1, 0, 1, 1, 1, 1,
                                                                             4, 1, 2]
    # Exact as recorded: a float equal to an int matches it, a nearby one does not.
    assert [entry.value for _, _, _, [entry] in alike(parse_query(["big=9007199254740992"]))[0]] == [2.0**53]
    assert alike(parse_query(["--text", "\x00"]))[0] == [("trc_NUM", "m.exact", "m.py:1", [
        search_entry("s", "a\x00b")])]
    # Cut short, the same way, and said alike.
    monkeypatch.setattr(index, "MAX_ENTRIES", 4)
    save("trc_CUT", shop_records())
    assert alike(parse_query(["--text", "SELECT"]))[1:] == (4, 0, 1, [index.CUT_ENTRIES])
    monkeypatch.setattr(index, "SHARE", 0.0)
    save("trc_FULL", shop_records())
    assert alike(parse_query(["user_id=42"]))[1:] == (5, 0, 2, [index.CUT_FULL, index.CUT_ENTRIES])
    monkeypatch.undo()

    # Retention takes the entries with their documents.
    def entries(url):
        import psycopg

        with psycopg.connect(url) as connection:
            return connection.execute("SELECT (SELECT count(*) FROM ruvo.value_index), "
                                      "(SELECT sum(entries) FROM ruvo.value_index_documents), "
                                      "(SELECT count(*) FROM ruvo.value_index_documents)").fetchone()

    before = entries(postgres_url)
    for target in stores:
        db.end_run(target)
        db.prune(target, keep_runs=1)
    after = entries(postgres_url)
    assert after[0] == after[1] and after[2] == 3 and after[0] < before[0]
    assert alike(parse_query(["--function", "*"]))[1] == 3


def test_a_version_1_server_is_scanned_then_upgraded_and_reindexed(postgres_url, capsys):
    import psycopg
    from test_find import shop_records

    from ruvo.db import index, postgres
    from ruvo.search import Query

    def save(trace_id):
        db.save_trace_in_sqlite(postgres_url, trace_id, timeout=5,
                                msgpack=msgpack.packb(make_document(shop_records(), trace_id=trace_id)))

    def version():
        with psycopg.connect(postgres_url) as connection:
            return connection.execute("SELECT version FROM ruvo.schema_version").fetchone()[0]

    save("trc_OLD")
    postgres.server_store(postgres_url).close()
    with psycopg.connect(postgres_url) as connection:  # as ruvo left a server before it indexed values
        connection.execute("DROP TABLE ruvo.value_index, ruvo.value_index_documents, ruvo.value_functions, "
                           "ruvo.codec_dictionaries")
        connection.execute("UPDATE ruvo.schema_version SET version = 1")
    assert cli.main(["find", "user_id=42", "--db", postgres_url]) == 0
    out, err = capsys.readouterr()
    assert out == "trc_OLD  shop.cart.Cart.price shop/cart.py:10  user_id = 42\n"
    assert err == (f"ruvo: 1 hit in 1 trace of {postgres_url}; 1 trace saved before ruvo indexed values searched "
                   "in full (ruvo find --reindex indexes them)\n")
    assert version() == 1  # reading changes nothing
    save("trc_NEW")
    assert version() == postgres.SCHEMA_VERSION == 3
    found = index.find(postgres_url, Query({"user_id": 42}))
    assert [hit.trace_id for hit in found.hits] == ["trc_NEW", "trc_OLD"] and found.scanned == 1
    assert cli.main(["find", "user_id=42", "--reindex", "--db", postgres_url]) == 0
    assert capsys.readouterr().err.splitlines() == [
        "ruvo: indexed 1 document saved before ruvo indexed values", f"ruvo: 2 hits in 2 traces of {postgres_url}"]
    found = index.find(postgres_url, Query({"user_id": 42}))
    assert [hit.trace_id for hit in found.hits] == ["trc_NEW", "trc_OLD"] and found.scanned == 0
    # Retention on the upgraded server counts the entries too.
    assert postgres.used_bytes(postgres_url) > sum(row.stored for row in db.list_traces(postgres_url))


def search_entry(name, value):
    from ruvo.search import STR, Entry

    return Entry(name, STR, value)


def test_a_document_is_stored_once_however_often_it_comes(store, tmp_path):
    document = traced("twice", "t.py::twice", "passed")
    for _ in range(2):
        db.save_trace_in_sqlite(store, "twice", timeout=5, msgpack=document)
    spilled = tmp_path / "twice.msgpack"
    spilled.write_bytes(document)
    [imported] = db.import_spilled(store, spilled, keep=True)
    assert (imported.trace_id, imported.new) == ("twice", False)
    # Another document of the same trace is kept beside it.
    db.save_trace_in_sqlite(store, "twice", timeout=5, msgpack=traced("twice", "t.py::twice", "failed"))
    assert [row.outcome for row in db.list_traces(store)] == ["failed", "passed"]


def test_retention_keeps_the_cap_and_prune_removes_whole_runs(store):
    before = db.save_counts()
    save_run(store, "one", [("a1", "passed"), ("a2", "failed")], kib=40)
    save_run(store, "two", [("b1", "passed"), ("b2", "failed")], kib=40)
    # Room for a little more than two runs: the third one pushes the oldest out, whole.
    db.set_max_bytes(store, used(store) + 30 * KIB)
    save_run(store, "three", [("c1", "passed"), ("c2", "failed")], kib=40)
    assert {row.trace_id for row in db.list_traces(store)} == {"b1", "b2", "c1", "c2"}
    counts = db.save_counts().since(before)
    assert (counts.removed_traces, counts.removed_runs) == (2, 1)
    full = used(store)
    removed, _ = db.prune(store, keep_runs=1)
    assert (removed.traces, removed.runs) == (2, 1) and used(store) < full
    assert [run.command for run in db.list_runs(store)] == ["pytest three"]


def test_spilled_and_queued_traces_are_imported_into_their_own_run(store, tmp_path):
    # A session's process that ends before its writer stores what it queued.
    program = (f"import os\nfrom ruvo import db\nimport test_stores\ntarget = {str(store)!r}\n"
               "db.begin_run(target, 'pytest', key='cut-short', command='pytest cut-short')\n"
               "db.start_batching(target)\n"
               "for name in ('q1', 'q2'):\n"
               "    db.save_trace_in_sqlite(target, name, timeout=5, msgpack=test_stores.traced(name))\n"
               "os._exit(0)\n")
    child = subprocess.run([sys.executable, "-c", program], env=child_env(RUVO_SPILL_DIR=str(tmp_path / "spill")),
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    [queued] = db.spilled_files(store)
    assert queued.suffix == ".queue"
    # A document spilled by this process, in its run; one whose note of its run is damaged.
    from ruvo.db import spill

    db.begin_run(store, "run", key="direct", command="ruvo run direct")
    spilled, _ = spill.spill_file(store, "s1", traced("s1"))
    damaged, _ = spill.spill_file(store, "s2", traced("s2"))
    assert spilled is not None and damaged is not None
    damaged.with_name(damaged.name + ".run").write_text('{"key": "direct", "kind": 3}')
    db.begin_run(store, "import", key="importing", command="ruvo import")
    for file in db.spilled_files(store):
        db.import_spilled(store, file)
    assert sorted((run.command, run.traces) for run in db.list_runs(store)) == [
        ("pytest cut-short", 2), ("ruvo import", 1), ("ruvo run direct", 1)]
    by_run = {run.command: run.run_id for run in db.list_runs(store)}
    assert {row.trace_id: row.run_id for row in db.list_traces(store)} == {
        "q1": by_run["pytest cut-short"], "q2": by_run["pytest cut-short"], "s1": by_run["ruvo run direct"],
        "s2": by_run["ruvo import"]}
    # Nothing is left beside the files once they are stored.
    place = tmp_path if not isinstance(store, str) else tmp_path / "spill"
    assert sorted(path.name for path in place.iterdir() if ".run" in path.name or ".queue" in path.name
                  or path.suffix == ".msgpack") == []


def test_urls_stay_strings_wherever_a_database_is_named(tmp_path, monkeypatch):
    from ruvo import Profiler
    from ruvo.config import load_settings

    url = "postgresql://team:s3cret@db.example:5433/traces"
    assert db_path(url) == url
    assert Profiler(db_path=url).db_path == url
    assert display_path(url) == "postgresql://team:***@db.example:5433/traces"
    write(tmp_path / "pyproject.toml", f'[tool.ruvo]\ndb = "{url}"\n')
    assert load_settings(tmp_path).db_path == url
    monkeypatch.setenv("RUVO_DB", "postgres://other/db")
    assert load_settings(tmp_path).db_path == "postgres://other/db"
    assert db.default_db_path() == "postgres://other/db"
    monkeypatch.setenv("RUVO_DB", str(tmp_path / "x.sqlite3"))
    assert db.default_db_path() == tmp_path / "x.sqlite3"


def test_a_url_without_psycopg_is_one_line(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "psycopg", None)
    assert cli.main(["traces", "--db", "postgresql://localhost/traces"]) == 2
    assert capsys.readouterr().err == ("ruvo: error: a postgresql:// database needs psycopg: "
                                       "pip install 'ruvo[postgres]'\n")


# --- a server only ----------------------------------------------------------------------

SUITE = """
import pytest

@pytest.mark.parametrize("n", range({count}))
def test_work(n):
    assert sum(range(n)) >= 0
"""

# The server goes down in the middle of the session, once the writer has
# stored the first tests' traces.
DOWN_SUITE = """
import json, os, subprocess, time
import pytest

@pytest.mark.parametrize("n", range(30))
def test_work(n):
    if n == 10:
        time.sleep(2)
        subprocess.run(json.loads(os.environ["STOP_SERVER"]), check=True, capture_output=True,
                       env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
"""

PROGRAM = """
def work(n):
    return n * 2

work(3)
"""


def pytest_ruvo() -> list[str]:
    from test_pytest_plugin import installed_entry_points

    return ["-m", "pytest", *([] if installed_entry_points() else ["-p", "ruvo.pytest_plugin"]), "-q", "-p",
            "no:cacheprovider", "--ruvo"]


def run(cwd, *args, env=None, timeout=300):
    return subprocess.run([sys.executable, *args], cwd=cwd, env=env or child_env(), capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def test_eight_writers_at_once_store_every_trace_once(postgres_url, tmp_path):
    write(tmp_path / "test_suite.py", SUITE.format(count=60))
    write(tmp_path / "program.py", PROGRAM)
    loop = (f"import subprocess, sys\nfor _ in range(6):\n    subprocess.run([sys.executable, '-m', 'ruvo', 'run', "
            f"'--db', {postgres_url!r}, 'program.py'], check=True, capture_output=True)\n")
    env = child_env()
    # Two xdist sessions of four workers each, and four `ruvo run` loops: all
    # making the schema and their runs at the same moment.
    writers = [subprocess.Popen([sys.executable, *pytest_ruvo(), "-n", "4", "--ruvo-db", postgres_url, "test_suite.py"], cwd=tmp_path, env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True) for _ in range(2)]
    writers += [subprocess.Popen([sys.executable, "-c", loop], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True) for _ in range(4)]
    outputs = [writer.communicate(timeout=600)[0] for writer in writers]
    assert [writer.returncode for writer in writers] == [0] * 6, outputs
    rows = db.list_traces(postgres_url)
    assert len(rows) == len({row.trace_id for row in rows}) == 2 * 60 + 4 * 6
    tests = sorted(row.test_nodeid for row in rows if row.test_nodeid)
    assert tests == sorted(f"test_suite.py::test_work[{n}]" for n in range(60) for _ in range(2))
    runs = db.list_runs(postgres_url)
    assert sorted((run.kind, run.traces, run.passed) for run in runs) == [("pytest", 60, 60)] * 2 + [("run", 1, None)] * 24
    for output in outputs[:2]:
        assert "ruvo: 60 test trace(s) saved to postgresql://" in output
    # Each worker indexed its traces once its tests were done, adding the
    # same functions as the others at the same moment.
    from ruvo.db import index
    from ruvo.search import parse_query

    found = index.find(postgres_url, parse_query(["n=7", "--function", "test_work"]))
    assert (len(found.hits), found.traces, found.scanned, found.cut) == (2, 2 * 60 + 4 * 6, 0, 0)
    assert {hit.trace_id for hit in found.hits} == {row.trace_id for row in rows
                                                    if row.test_nodeid == "test_suite.py::test_work[7]"}


def test_a_server_that_is_down_spills_and_push_stores_it_later(postgres_cluster, tmp_path):
    from _postgres import Cluster

    cluster = Cluster(postgres_cluster.bin_dir)
    cluster.start()
    try:
        url = cluster.new_database()
        write(tmp_path / "test_suite.py", DOWN_SUITE)
        stop = [*cluster._as, str(cluster.bin_dir / "pg_ctl"), "-D", str(cluster.data), "-m", "fast", "-w", "stop"]
        started = time.monotonic()
        session = run(tmp_path, *pytest_ruvo(), "--ruvo-db", url, "test_suite.py",
                      env=child_env(STOP_SERVER=json.dumps(stop)))
        assert session.returncode == 0, session.stdout + session.stderr
        # Saves do not each wait for a connection: the first failure marks the server down.
        assert time.monotonic() - started < 60
        lines = [line for line in session.stdout.splitlines() if "could not be saved" in line]
        assert lines == [f"ruvo: 20 test trace(s) could not be saved (cannot reach the trace database {url}: "
                         f"connection failed: connection to server at \"127.0.0.1\", port {cluster.port} failed: "
                         f"Connection refused); they wait in {tmp_path / '.ruvo' / 'spill'} (send them with "
                         "`ruvo push`)"], session.stdout
        # Each beside a note of the session's run.
        spilled = sorted(path.name for path in (tmp_path / ".ruvo" / "spill").iterdir())
        assert [name.rsplit(".", 1)[1] for name in spilled] == ["msgpack", "run"] * 20
        cluster.up()
        pushed = run(tmp_path, "-m", "ruvo", "push", "--db", url)
        assert pushed.stdout == (f"ruvo: pushed 20 spilled file(s) to {url}: 20 trace document(s) stored in all, "
                                 "0 there already\n"), pushed.stderr
        assert list((tmp_path / ".ruvo" / "spill").iterdir()) == []
        # They join the run the session made on the server before it went down, not the push's.
        assert [(run.kind, run.traces) for run in db.list_runs(url)] == [("pytest", 30)]
        [session_run] = {row.run_id for row in db.list_traces(url)}
        listed = run(tmp_path, "-m", "ruvo", "runs", "--db", url)
        [_, line] = listed.stdout.splitlines()
        # Its tests' counts were not sent: the server was down when the session ended.
        assert [line.split()[index] for index in (0, 3, 4, 5)] == [str(session_run), "pytest", "-", "30"], line
        # A whole local database goes too, with its runs; pushing it again stores nothing.
        local = tmp_path / "local.sqlite3"
        save_run(local, "local", [("l1", "passed"), ("l2", "failed")])
        for new, old in ((2, 0), (0, 2)):
            again = run(tmp_path, "-m", "ruvo", "push", "--db", url, str(local))
            assert again.stdout == (f"ruvo: pushed local.sqlite3: {new} document(s) stored in {url}, {old} there "
                                    "already\n"), again.stderr
        assert [(run.command, run.passed, run.failed, run.traces) for run in db.list_runs(url)][0] == (
            "pytest local", 1, 1, 2)
        shown = run(tmp_path, "-m", "ruvo", "show", "--db", url, "l2")
        assert shown.returncode == 0 and "t.work" in shown.stdout, shown.stderr
        listed = run(tmp_path, "-m", "ruvo", "traces", "--db", url)
        assert listed.stdout.count("test_suite.py::test_work[") == 30
        # A server restarted under this process's kept connections: they are made anew.
        failed_before = db.saves_on_this_thread()[1]
        db.save_trace_in_sqlite(url, "before", timeout=5, msgpack=traced("before"))
        assert db.stored_trace_ids(url, {"before"}) == {"before"}
        cluster.down()
        cluster.up()
        db.save_trace_in_sqlite(url, "after", timeout=5, msgpack=traced("after"))
        assert db.stored_trace_ids(url, {"before", "after"}) == {"before", "after"}
        assert db.saves_on_this_thread()[1] == failed_before
    finally:
        cluster.stop()


def shop_document(n: int) -> bytes:
    return msgpack.packb(make_document([call("frm_1", "shop.price", "shop.py:3", 1.0, locals={
        "item": f"item-{n}", "count": n, "note": "in stock " * 20}), ret("frm_1", "shop.price", "shop.py:5", 2.0)],
        trace_id=f"s{n}"))


def server_rows(url, sql, args=()):
    import psycopg

    with psycopg.connect(url, autocommit=True) as connection:
        cursor = connection.execute(sql, args)
        return cursor.fetchall() if cursor.description else []


def test_a_server_trains_one_dictionary_and_reads_with_it(postgres_url):
    from ruvo.db import codec, postgres

    saved = [shop_document(n) for n in range(codec.DICTIONARY_SAMPLES + 20)]
    for n, document in enumerate(saved):
        db.save_trace_in_sqlite(postgres_url, f"s{n}", timeout=5, msgpack=document)
    codecs = [name for (name,) in server_rows(postgres_url, "SELECT codec FROM ruvo.trace_documents ORDER BY id")]
    # Trained once the server held enough documents, and used from then on.
    assert codecs == ["zstd"] * codec.DICTIONARY_SAMPLES + ["zstd:1"] * 20
    assert server_rows(postgres_url, "SELECT id FROM ruvo.codec_dictionaries") == [(1,)]
    last = f"s{len(saved) - 1}"
    postgres._known_dictionaries.clear()  # as a reader in another process finds it
    assert db.load_documents(postgres_url, last) == [saved[-1]]
    with db.open_documents(postgres_url, last) as readers:
        assert readers[0].read() == saved[-1]
    # A new process asks the server, and compresses with the same dictionary.
    program = (f"from ruvo import db\nimport test_stores\n"
               f"db.save_trace_in_sqlite({postgres_url!r}, 'later', timeout=5, msgpack=test_stores.shop_document(7))")
    child = subprocess.run([sys.executable, "-c", program], env=child_env(),
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert server_rows(postgres_url, "SELECT codec FROM ruvo.trace_documents WHERE trace_id = 'later'") == [
        ("zstd:1",)]
    # Indexed later (as a batching writer's documents are) from what is stored.
    from ruvo.db import index
    from ruvo.search import Query

    server_rows(postgres_url, "DELETE FROM ruvo.value_index_documents")
    assert index.reindex(postgres_url) == len(saved) + 1
    found = index.find(postgres_url, Query({"item": f"item-{len(saved) - 1}"}))
    assert [hit.trace_id for hit in found.hits] == [last] and (found.scanned, found.cut) == (0, 0)
    # A damaged or missing dictionary: the documents that need it are damaged, the others read.
    server_rows(postgres_url, "UPDATE ruvo.codec_dictionaries SET data = 'not a dictionary'")
    postgres._known_dictionaries.clear()
    with pytest.raises(db.TraceDamaged, match=f"^trace {last} is damaged: a document does not decompress "
                       r"\(.*Dictionary mismatch\)$"):
        db.load_documents(postgres_url, last)
    with db.open_documents(postgres_url, last) as readers:
        with pytest.raises(codec.CodecError, match="^the stored document does not decompress"):
            readers[0].read()  # as a SQLite store's stream says it
    server_rows(postgres_url, "DELETE FROM ruvo.codec_dictionaries")
    postgres._known_dictionaries.clear()
    missing = (f"^trace {last} is damaged: a document does not decompress "
               r"\(its dictionary 1 is missing from the database\)$")
    with pytest.raises(db.TraceDamaged, match=missing):
        db.load_documents(postgres_url, last)
    with pytest.raises(db.TraceDamaged, match=missing):
        with db.open_documents(postgres_url, last):
            pass
    assert db.load_documents(postgres_url, "s0") == [saved[0]]


def test_writers_at_once_share_one_dictionary_and_a_version_2_server_is_upgraded(postgres_url):
    from ruvo.db import codec, postgres

    # A server made by the previous version, holding a document already.
    db.save_trace_in_sqlite(postgres_url, "old", timeout=5, msgpack=shop_document(0))
    postgres.server_store(postgres_url).close()
    server_rows(postgres_url, "DROP TABLE ruvo.codec_dictionaries")
    server_rows(postgres_url, "UPDATE ruvo.schema_version SET version = 2")
    count = codec.DICTIONARY_SAMPLES
    program = ("import sys\nfrom ruvo import db\nimport test_stores\nfor n in range({start}, {start} + {count}):\n"
               "    db.save_trace_in_sqlite(sys.argv[1], f's{{n}}', timeout=30, "
               "msgpack=test_stores.shop_document(n))\n")
    env = child_env()
    writers = [subprocess.Popen([sys.executable, "-c", program.format(start=start, count=count), postgres_url],
                                env=env, stderr=subprocess.PIPE, text=True) for start in (1, 1 + count)]
    errors = [writer.communicate(timeout=300)[1] for writer in writers]
    assert [writer.returncode for writer in writers] == [0, 0], errors
    assert server_rows(postgres_url, "SELECT version FROM ruvo.schema_version") == [(postgres.SCHEMA_VERSION,)]
    assert server_rows(postgres_url, "SELECT id FROM ruvo.codec_dictionaries") == [(1,)]
    codecs = server_rows(postgres_url, "SELECT codec, count(*) FROM ruvo.trace_documents GROUP BY codec")
    assert {name for name, _ in codecs} == {"zstd", "zstd:1"}, codecs
    for n in range(0, 2 * count + 1):
        assert db.load_documents(postgres_url, "old" if n == 0 else f"s{n}") == [shop_document(n)]
