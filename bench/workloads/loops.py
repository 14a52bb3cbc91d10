"""What the loops run: the bodies the workloads share (the floors among them),
and how a body becomes a timed function."""

import itertools
import json
import logging
import textwrap

from movrel.lib.constant import Constant

from ..implementations import MODULES
from ..timing import UNROLL

READ = "SELECT v FROM parameters WHERE k=?"
WRITE = "REPLACE INTO parameters (k, v) VALUES (?, ?)"
SAVE = ("REPLACE INTO messages (uuid, time, user, urgency, sender, title, content, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
STATUS = "UPDATE messages SET status = ? WHERE uuid = ?"
LOG_SAVE = "{} notifacation save"
LOG_STATUS = "{} notifacation status change"

SETTING_KEYS = ("region_id", "region_name", "policyversion", "localUserEnabled", "softwareUpdated")


def read_block(key, target="v"):
    return (f"c = conn.cursor()\nc.execute(READ, ({key},))\nr = c.fetchall()\n"
            f"{target} = r[0][0] if r else ''\nc.close()\n")


def settings_floor():
    """The reads of const_instantiate on stored true values, with int and json.loads."""
    body = "".join(read_block(repr(k)) for k in SETTING_KEYS)
    body += read_block("'softwareCollect'") + read_block("'softwareCollect'") + "int(v)\n"
    body += read_block("'extended_info'") + read_block("'extended_info'") + "loads(v)\n"
    return body


def construction_floor(tables):
    body = "k = Constant()\nconn = connect(k.sqlite_path, check_same_thread=False)\n"
    if tables:
        body += settings_floor()
    else:
        # The first read fails and the rest is fallbacks: no further host call.
        body += ("try:\n    c = conn.cursor()\n    c.execute(READ, ('region_id',))\n"
                 "except Exception:\n    pass\n")
    return body + "conn.close()\n"


WRITE_FLOOR = "c = conn.cursor()\nc.execute(WRITE, (key, value))\nconn.commit()\nc.close()\n"
SAVE_FLOOR = (
    "debug(LOG_SAVE.format(msg['uuid']))\nc = conn.cursor()\n"
    "c.execute(SAVE, [msg['uuid'], msg['time'], dumps(msg['user']), msg['urgency'], msg['sender'], "
    "msg['title'], msg['content'], msg['status']])\nconn.commit()\nc.close()\n"
)
STATUS_FLOOR = (
    "debug(LOG_STATUS.format(msg['uuid']))\nc = conn.cursor()\n"
    "c.execute(STATUS, [msg['status'], msg['uuid']])\nconn.commit()\nc.close()\n"
)


def compile_loop(body, env):
    """A function of n that runs `body` n times with `env` as its locals (the
    body written out UNROLL times per iteration, so the loop's own cost is small)."""
    names = sorted(env)
    lines = textwrap.indent(body * UNROLL, " " * 8)
    source = (f"def loop(__n, __repeat, {', '.join(names)}):\n"
              f"    for _ in __repeat(None, __n):\n{lines}")
    namespace = {}
    exec(source, namespace)
    function = namespace["loop"]
    values = [env[name] for name in names]
    return lambda n: function(n // UNROLL, itertools.repeat, *values)


def constants_env():
    """The names the floor bodies use."""
    return {"READ": READ, "WRITE": WRITE, "SAVE": SAVE, "STATUS": STATUS, "LOG_SAVE": LOG_SAVE,
            "LOG_STATUS": LOG_STATUS, "Constant": Constant, "debug": logging.debug,
            "dumps": json.dumps, "loads": json.loads}


def module_loops(body, dbs, extra):
    """The C++ and Python loops of one body, each over its own DB."""
    return {impl: compile_loop(body, {"db": dbs[impl], **extra}) for impl in MODULES}
