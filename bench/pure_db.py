"""The benchmark's baseline: movrel.lib.db written in plain Python.

Only the benchmark imports this file (as ``pure_db``); the package never
installs or imports it. It does what the C++ module does, step for step:
the same host calls in the same order, the module globals looked up at each
use, the same fallbacks and log calls, and a re-entrant lock around each
cursor..close sequence: one ``threading.RLock`` for the whole module, the
lock a Python programmer would write, where the C++ module excludes per
connection and orders each file's writers. What differs is what the interpreter
gives for free and the C++ module has to spell out: argument binding (the
interpreter words its own TypeErrors) and traceback entries.

The log text is filled before ``logging`` is looked up, as the C++ module
does; that takes one local (``text``) that the C++ methods do not list.
"""

import logging
import os
import sqlite3
import json
import threading

from movrel.lib.singleton import Singleton
from movrel.lib.constant import Constant

# One lock for the module: connections take no attributes, and callers may
# replace DB.connection at any time.
_statement_lock = threading.RLock()


def _remake_lock_after_fork():
    # A lock copied while another thread held it would stay held in the child.
    global _statement_lock
    _statement_lock = threading.RLock()


os.register_at_fork(after_in_child=_remake_lock_after_fork)


class DB:
    def __init__(self):
        self.const = Constant()
        self.db_path = self.const.sqlite_path
        self.connection = sqlite3.connect(self.db_path, check_same_thread=False)
        self.const_instantiate()

    def const_instantiate(self):
        try:
            self.const.region_id = self.get_constant("region_id")
            self.const.region_name = self.get_constant("region_name")
            self.const.policyversion = self.get_constant("policyversion")
            self.const.localUserEnabled = self.get_constant("localUserEnabled")
            self.const.softwareUpdated = self.get_constant("softwareUpdated")
            self.const.softwareCollect = (
                int(self.get_constant("softwareCollect")) if self.get_constant("softwareCollect") else True
            )
            self.const.extended_info = (
                json.loads(self.get_constant("extended_info")) if self.get_constant("extended_info") else {}
            )
        except Exception as e:
            self.const.region_id = "Unkown"
            self.const.region_name = "Unkown"
            self.const.policyversion = ""
            self.const.localUserEnabled = "enabled"
            self.const.softwareUpdated = ""
            self.const.softwareCollect = 1
            self.const.extended_info = {}

    def get_connection(self):
        return self.connection

    def get_constant(self, key):
        stmt = "SELECT v FROM parameters WHERE k=?"
        with _statement_lock:
            cursor = self.connection.cursor()
            cursor.execute(stmt, (key,))
            fetch_result = cursor.fetchall()
            if fetch_result:
                result = fetch_result[0][0]
            else:
                result = ""
            cursor.close()
        return result

    def set_constant(self, key, value):
        stmt = "REPLACE INTO parameters (k, v) VALUES (?, ?)"
        with _statement_lock:
            cursor = self.connection.cursor()
            cursor.execute(stmt, (key, value))
            self.connection.commit()
            cursor.close()

    def set_notifacation(self, message):
        stmt_all = (
            "REPLACE INTO messages (uuid, time, user, urgency, sender, title, content, status) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
        )
        stmt_status = "UPDATE messages SET status = ? WHERE uuid = ?"
        try:
            if "user" in message:
                text = "{} notifacation save".format(message["uuid"])
                logging.debug(text)
                data = [
                    message["uuid"],
                    message["time"],
                    json.dumps(message["user"]),
                    message["urgency"],
                    message["sender"],
                    message["title"],
                    message["content"],
                    message["status"],
                ]
                stmt = stmt_all
            else:
                text = "{} notifacation status change".format(message["uuid"])
                logging.debug(text)
                data = [message["status"], message["uuid"]]
                stmt = stmt_status
        except Exception as e:
            logging.exception(e)
            raise e
        try:
            with _statement_lock:
                c = self.connection.cursor()
                c.execute(stmt, data)
                self.connection.commit()
                c.close()
        except Exception as e:
            logging.exception(e)
            raise e
        return 0


__test__ = {}
